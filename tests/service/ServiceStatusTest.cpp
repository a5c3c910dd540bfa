// What "qelvar --status" makes of the service's state file, the lock and the daemon's answer
// (the exit codes of monitoring plugins), and how the service keeps that file: written when its
// content changes, not at every tick. The controller runs against the fake daemon with the
// program's clock replaced.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "platform/Environment.h"
#include "platform/InstanceLock.h"
#include "platform/ThisProcess.h"
#include "service/ControlFixture.h"
#include "service/ServiceState.h"
#include "system/Process.h"
#include "support/DateTime.h"

namespace qelvar {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::ServiceFolder;
using namespace std::chrono_literals;
using TLock = platform::TInstanceLock;

// Every time in the cases is an offset from this instant, and each probe's clock returns it, so
// the overdue and stale rules see exact distances.
constexpr std::int64_t kNow = 1'800'000'000;  // 2027-01-15
// Seconds in a day, 86 400. With the 3-day interval of Running(), two intervals are 6 * kDay = 518
// 400 s.
constexpr std::int64_t kDay = 24 * 60 * 60;
// The probes treat this process as alive in every case. The daemon process is alive only when the
// case's daemonProcess says so, and any other ID counts as ended.
constexpr TProcessId kService = 100;
constexpr TProcessId kDaemon = 200;

// A time as the report shows it to a person: local date and time.
std::string LocalDateTime(std::int64_t pSeconds) {
  const TDateTime::TFields f =
      TDateTime::FromTimePoint(std::chrono::system_clock::time_point(std::chrono::seconds(pSeconds))).Decode();
  // Zero-padded to fixed widths (month 1 becomes "01"), so the result can be matched as a
  // substring of the report's text.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second);
}

// The healthy baseline that each case changes. The daemon started 600 s ago, its restart is due
// 3000 s from now, and the last successful rules update was one day ago, well inside the 3-day
// interval.
TServiceActivity Running() {
  TServiceActivity state;
  state.phase = "running";
  state.servicePid = kService;
  state.serviceSince = kNow - 10 * kDay;
  state.daemonPid = kDaemon;
  state.daemonSince = kNow - 600;
  state.daemonAddress = "127.0.0.1";
  state.daemonPort = 783;
  state.nextRestart = kNow + 3000;
  state.rulesUpdates = true;
  state.rulesUpdateIntervalDays = 3;
  state.lastRulesUpdate = kNow - kDay;
  state.lastRulesUpdateResult = "no_new_rules";
  state.lastSuccessfulRulesUpdate = kNow - kDay;
  return state;
}

// One row of the table: the state file's content, what the lock probe finds, whether the daemon's
// process lives and whether it answers PING, and the expected code with the problems in the order
// the report lists them.
struct StatusCase {
  const char* name;
  std::function<void(TServiceActivity&)> change;  // of Running(); none: no state file
  TLock::TProbe lock;
  bool daemonProcess;
  bool daemonAnswers;
  TStatusCode code;
  std::vector<std::string> problems;
};

// Lets gtest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const StatusCase& pCase, std::ostream* pOut) { *pOut << pCase.name; }

// A change that alters nothing. Being non-null, it still makes a state file from Running(), while
// a null change means no file at all.
const auto kAsIs = [](TServiceActivity&) {};

// The boundary pairs read from the numbers. One second past 6 * kDay is overdue, and exactly 6 *
// kDay is not, so overdue means strictly more than two intervals. A last success of 0 counts from
// serviceSince = kNow - 10 * kDay, which is past the limit.
const StatusCase kStatusCases[] = {
    {"AllWell", kAsIs, TLock::lpHeld, true, true, scOk, {}},
    {"LocalTestsOnly", [](TServiceActivity& s) { s.localTestsOnly = true; }, TLock::lpHeld, true, true, scWarning,
     {"local_tests_only"}},
    {"NoSuccessfulUpdateForTwoIntervals", [](TServiceActivity& s) { s.lastSuccessfulRulesUpdate = kNow - 6 * kDay - 1; },
     TLock::lpHeld, true, true, scWarning, {"rules_update_overdue"}},
    {"TwoIntervalsExactlyIsNotOverdue", [](TServiceActivity& s) { s.lastSuccessfulRulesUpdate = kNow - 6 * kDay; },
     TLock::lpHeld, true, true, scOk, {}},
    {"NeverSuccessfulCountsFromTheServiceStart", [](TServiceActivity& s) { s.lastSuccessfulRulesUpdate = 0; },
     TLock::lpHeld, true, true, scWarning, {"rules_update_overdue"}},
    {"UpdatesOffAreNeverOverdue",
     [](TServiceActivity& s) {
       // With updates off, even "never succeeded" (0) raises no overdue problem.
       s.rulesUpdates = false;
       s.lastSuccessfulRulesUpdate = 0;
     },
     TLock::lpHeld, true, true, scOk, {}},
    {"RestartPutOff", [](TServiceActivity& s) { s.restartPutOff = true; }, TLock::lpHeld, true, true, scWarning,
     {"restart_put_off"}},
    {"Starting",
     [](TServiceActivity& s) {
       // A starting service has no daemon yet. That is a warning, not daemon_down.
       s.phase = "starting";
       s.daemonPid = cNoProcess;
     },
     TLock::lpHeld, false, false, scWarning, {"service_starting"}},
    {"DaemonNotAnsweringOutweighsWarnings", [](TServiceActivity& s) { s.localTestsOnly = true; }, TLock::lpHeld, true,
     false, scCritical, {"daemon_not_answering", "local_tests_only"}},
    {"DaemonProcessGone", kAsIs, TLock::lpHeld, false, false, scCritical, {"daemon_down"}},
    // The service writes "no daemon" before it starts the next one: an ended daemon in the state
    // while one answers is a state the service could not write. The answer counts.
    {"StateNamesAnEndedDaemonWhileOneAnswers", kAsIs, TLock::lpHeld, false, true, scWarning, {"state_stale"}},
    {"NoDaemonInTheStateWhileOneAnswers", [](TServiceActivity& s) { s.daemonPid = cNoProcess; }, TLock::lpHeld, false,
     true, scOk, {}},
    {"NoDaemonStarted", [](TServiceActivity& s) { s.daemonPid = cNoProcess; }, TLock::lpHeld, false, false, scCritical,
     {"daemon_down"}},
    {"Stopping", [](TServiceActivity& s) { s.phase = "stopping"; }, TLock::lpHeld, true, true, scCritical,
     {"service_stopping"}},
    {"StaleFileOfAKilledService", kAsIs, TLock::lpFree, true, true, scCritical, {"service_down"}},
    {"NoFileAndNoService", nullptr, TLock::lpFree, false, false, scCritical, {"service_down"}},
    {"NoFileWhileTheServiceRuns", nullptr, TLock::lpHeld, false, false, scUnknown, {"state_unreadable"}},
    {"FileOfAnEarlierRun", [](TServiceActivity& s) { s.servicePid = kService + 1; }, TLock::lpHeld, true, true,
     scUnknown, {"state_unreadable"}},
    // An account that may not open the lock's file asks for the service's process instead.
    {"LockUnreadableServiceAlive", kAsIs, TLock::lpUnknown, true, true, scOk, {}},
    {"LockUnreadableNoFile", nullptr, TLock::lpUnknown, true, true, scUnknown, {"state_unreadable"}},
};

// Parameterized only by StatusCase and without state of its own; each instance is one row of
// kStatusCases.
class Status : public ::testing::TestWithParam<StatusCase> {};

TEST_P(Status, GivesTheMonitoringCodeAndNamesTheProblems) {
  const StatusCase& c = GetParam();
  std::optional<std::string> text;
  // Without a change, text stays empty and the evaluator gets the error text that reading a
  // missing file gives instead.
  if (c.change) {
    TServiceActivity state = Running();
    c.change(state);
    text = SerializeServiceActivity(state);
  }
  TStatusProbes probes;
  // The owner's ID is given only when the lock is held. With lpUnknown the evaluator must ask
  // `running` about the state's servicePid. With a file naming kService + 1 under a held lock, the
  // owner does not match, which gives state_unreadable.
  probes.lock = [&c] { return TLock::TProbeResult{c.lock, c.lock == TLock::lpHeld ? kService : cNoProcess, ""}; };
  probes.running = [&c](TProcessId pPid) { return pPid == kService || (pPid == kDaemon && c.daemonProcess); };
  // Whenever the evaluator pings, it must use the address and port from Running(). Cases that
  // never ping do not check these.
  probes.answers = [&c](const std::string& pAddress, int pPort) {
    EXPECT_EQ(pAddress, "127.0.0.1");
    EXPECT_EQ(pPort, 783);
    return c.daemonAnswers;
  };
  probes.now = [] { return kNow; };
  // The second argument is the read error, empty when a file was read.
  const TStatusReport report = EvaluateStatus(text, text ? "" : "No such file or directory", probes);
  EXPECT_EQ(report.code, c.code);
  EXPECT_THAT(report.problems, ElementsAreArray(c.problems));
  const std::string json = StatusJson(report);
  // The JSON's exit_code is the enum's integer value, so each TStatusCode converts directly to the
  // plugin's exit number.
  EXPECT_THAT(json, HasSubstr("\"exit_code\":" + std::to_string(c.code)));
  // The JSON must be one line: its first newline is its last character.
  EXPECT_EQ(json.find('\n'), json.size() - 1) << "one line";
}

// Names each instance after the case, for example
// "Cases/Status.GivesTheMonitoringCodeAndNamesTheProblems/AllWell".
INSTANTIATE_TEST_SUITE_P(Cases, Status, ::testing::ValuesIn(kStatusCases),
                         [](const auto& pInfo) { return std::string(pInfo.param.name); });

TEST(StatusFile, ReadsBackWhatItWroteAndRefusesWhatItDidNot) {
  TServiceActivity state = Running();
  // An IPv6 address, whose colons must survive the key=value lines.
  state.daemonAddress = "::1";
  EXPECT_EQ(ParseServiceActivity(SerializeServiceActivity(state)), state);
  // daemonSince is kNow - 600, written in UTC with a trailing Z whatever the machine's time zone.
  EXPECT_THAT(SerializeServiceActivity(state), HasSubstr("daemon_since=2027-01-15T07:50:00Z\n"));
  // An older reader passes over what a newer service adds.
  EXPECT_EQ(ParseServiceActivity(SerializeServiceActivity(state) + "future_key=1\n"), state);
  // An empty text, a non-numeric ID, a line without '=', an impossible calendar date and a boolean
  // spelled in an unaccepted form. Each must reject the whole file, not give a partial state.
  for (const std::string damaged : {"", "phase=running\nservice_pid=x\n", "phase=running\ngarbage\n",
                                    "phase=running\nnext_restart=2027-02-30T00:00:00Z\n",
                                    "phase=running\nlocal_tests_only=yes\n"}) {
    // Shows which damaged input failed.
    SCOPED_TRACE(damaged);
    EXPECT_EQ(ParseServiceActivity(damaged), std::nullopt);
  }
}

// Write returns true only when it actually wrote the file.
TEST(StatusFile, IsWrittenOnlyWhenItsContentChangesAndAFailureIsToldOnce) {
  testing::TempDir folder;
  auto messages = std::make_shared<testing::CapturingHandler>(mlDebug);
  TMessageManager::Enregister(messages);
  TServiceStateFile file((folder.Path() / kServiceStateFileName).string());
  EXPECT_TRUE(file.Write(Running()));
  std::optional<TServiceActivity> written = ParseServiceActivity(testing::ReadFile(file.Path()));
  ASSERT_TRUE(written);
  EXPECT_NE(written->written, 0);  // when, for a reader who finds it out of date
  // Running() carries no write time, so the stamp is cleared before the comparison.
  written->written = 0;
  EXPECT_EQ(written, Running());
  // The same activity again writes nothing and returns false, even though a new write time would
  // differ.
  EXPECT_FALSE(file.Write(Running()));
  TServiceActivity changed = Running();
  changed.localTestsOnly = true;
  EXPECT_TRUE(file.Write(changed));
  EXPECT_TRUE(ParseServiceActivity(testing::ReadFile(file.Path()))->localTestsOnly);

  // The "missing" folder is never created, so every write here fails.
  TServiceStateFile unwritable((folder.Path() / "missing" / kServiceStateFileName).string());
  EXPECT_FALSE(unwritable.Write(Running()));
  // Two failures with different content give only one message, counted at debug level so that no
  // message is filtered out.
  EXPECT_FALSE(unwritable.Write(changed));
  EXPECT_EQ(messages->Entries().size(), 1u) << [&] {
    std::string text;
    for (const auto& entry : messages->Entries()) text += entry.message + "\n";
    return text;
  }();
  // Unhooked so that later tests do not log into this handler.
  TMessageManager::Deregister(messages);
}

TEST(StatusReport, AStaleStateSaysSinceWhenAndTakesTheDaemonsAnswer) {
  TServiceActivity state = Running();
  // Written an hour ago, which the text shows in local time and the JSON in UTC.
  state.written = kNow - 3600;
  TStatusProbes probes;
  probes.lock = [] { return TLock::TProbeResult{TLock::lpHeld, kService, ""}; };
  // Only the service lives, so the named daemon 200 has ended while something still answers. That
  // is the StateNamesAnEndedDaemonWhileOneAnswers case, a warning.
  probes.running = [](TProcessId pPid) { return pPid == kService; };
  probes.answers = [](const std::string&, int) { return true; };
  probes.now = [] { return kNow; };
  const TStatusReport report = EvaluateStatus(SerializeServiceActivity(state), "", probes);
  const std::string text = StatusText(report);
  EXPECT_THAT(text, ::testing::StartsWith("Qelvar WARNING - the service's state is out of date\n"));
  EXPECT_THAT(text, HasSubstr("The service's state was written at " + LocalDateTime(kNow - 3600) +
                              " and is out of date: the daemon process it names (200) has ended, but a daemon "
                              "answers PING on 127.0.0.1 port 783. The service could not write its state file since"));
  EXPECT_THAT(text, HasSubstr("SpamAssassin daemon: answers PING on 127.0.0.1 port 783 (not the process ID 200"));
  const std::string json = StatusJson(report);
  EXPECT_THAT(json, HasSubstr("\"problems\":[\"state_stale\"]"));
  // The report drops the ended daemon's ID and start time but keeps that the port answers.
  EXPECT_THAT(json, HasSubstr("\"daemon_pid\":null,\"daemon_since\":null,\"daemon_answers\":true,"));
  EXPECT_THAT(json, HasSubstr("\"state_written\":\"" + FormatUtc(kNow - 3600) + "\""));
}

using StatusOfTheService = testing::ControlTest;

TEST_F(StatusOfTheService, TheStateFileFollowsTheDaemonAndIsNotRewrittenAtQuietTicks) {
  const fs::path path = folder.AppData() / kServiceStateFileName;
  // The first tick starts the daemon and writes the first state.
  control->DoWork();
  const std::optional<TServiceActivity> first = ParseServiceActivity(testing::ReadFile(path));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->phase, "running");
  EXPECT_EQ(first->servicePid, platform::CurrentProcessId());
  EXPECT_EQ(first->daemonPid, control->GetSpamd().Pid());
  EXPECT_EQ(first->daemonPort, folder.Port());
  // The restart is planned one hour after the daemon's start.
  EXPECT_EQ(first->nextRestart - first->daemonSince, 60 * 60);
  EXPECT_TRUE(first->localTestsOnly);  // the test's network is off

  // A quiet tick changes nothing, so nothing is written: the file removed stays away.
  fs::remove(path);
  // A 5 s tick with nothing new. The removed file stays absent, which proves no write happened.
  clock.Advance(5s);
  control->DoWork();
  EXPECT_FALSE(fs::exists(path));

  // A restart that the busy daemon puts off, and then its forced restart with a new daemon.
  control->probes.cpuBusy = true;
  clock.Advance(61min);
  control->DoWork();
  EXPECT_TRUE(ParseServiceActivity(testing::ReadFile(path))->restartPutOff);
  // Another hour on, the restart happens despite the load, with a new process.
  clock.Advance(60min);
  control->DoWork();
  const std::optional<TServiceActivity> restarted = ParseServiceActivity(testing::ReadFile(path));
  EXPECT_FALSE(restarted->restartPutOff);
  EXPECT_NE(restarted->daemonPid, first->daemonPid);
  EXPECT_EQ(restarted->daemonPid, control->GetSpamd().Pid());
  // The ticks lie 5 s + 61 min + 60 min apart, so the new daemon started at least 121 min after
  // the first one.
  EXPECT_GE(restarted->daemonSince - first->daemonSince, 121 * 60);

  // Stopping leaves a final state with no daemon in it.
  control->Stop();
  EXPECT_EQ(ParseServiceActivity(testing::ReadFile(path))->phase, "stopped");
  EXPECT_EQ(ParseServiceActivity(testing::ReadFile(path))->daemonPid, cNoProcess);
}

TEST_F(StatusOfTheService, TheStateNamesNoDaemonWhileTheNextOneStarts) {
  const fs::path path = folder.AppData() / kServiceStateFileName;
  control->DoWork();
  const TProcessId first = control->GetSpamd().Pid();
  ASSERT_EQ(ParseServiceActivity(testing::ReadFile(path))->daemonPid, first);
  // What a reader finds during the pause after the new daemon's start, once it may answer.
  std::optional<TServiceActivity> meanwhile;
  // Called at each pause the controller takes. Only the first 2000 ms pause, taken after the new
  // daemon's start, snapshots the file.
  onPause = [&](std::chrono::milliseconds pPause) {
    if (pPause == 2000ms && !meanwhile) meanwhile = ParseServiceActivity(testing::ReadFile(path));
  };
  control->RestartSpamd();
  ASSERT_TRUE(meanwhile);
  // During that pause the file names no daemon, so a reader never sees the ended process as
  // current.
  EXPECT_EQ(meanwhile->daemonPid, cNoProcess);
  control->DoWork();
  EXPECT_EQ(ParseServiceActivity(testing::ReadFile(path))->daemonPid, control->GetSpamd().Pid());
}

TEST_F(StatusOfTheService, TheLastSuccessfulRulesUpdateOfAnEarlierRunStillCounts) {
  TServiceActivity earlier = Running();
  earlier.lastSuccessfulRulesUpdate = kNow;
  testing::WriteFile(folder.AppData() / kServiceStateFileName, SerializeServiceActivity(earlier));
  // The first tick takes over only the last successful update from the earlier run's file. The
  // last attempt restarts at 0, not at the file's kNow - kDay.
  control->DoWork();
  EXPECT_EQ(control->State().lastSuccessfulRulesUpdate, kNow);
  EXPECT_EQ(control->State().lastRulesUpdate, 0);
}

}  // namespace
}  // namespace qelvar
