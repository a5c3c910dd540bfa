// The running service's mail statistics and its web listener, driven one tick at a time against
// the fake daemon of this test program on the test's clock: the daemon's log is written by the
// test in the daemon's own form, and the listener is the built one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/WaitUntil.h"
#include "platform/AtomicFile.h"
#include "platform/TcpClient.h"
#include "platform/ThisProcess.h"
#include "service/ControlFixture.h"
#include "service/ServiceState.h"
#include "statistics/DaemonLog.h"
#include "statistics/StatisticsFile.h"
#include "support/BackupFiles.h"
#include "system/Process.h"
#include "web/WebTestSupport.h"

namespace qelvar {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using statistics::testing::Append;
using statistics::testing::ResultLine;
using namespace std::chrono_literals;

class ServiceStatistics : public testing::ControlTest {
 protected:
  // pSpam of pMessages checked messages in the daemon's log, at the clock's time.
  void WriteMessages(const std::string& pLog, int pMessages, int pSpam) {
    std::string lines;
    for (int i = 0; i < pMessages; ++i)
      lines += ResultLine(clock.Now(), i < pSpam, i < pSpam ? "BAYES_99,URIBL_BLOCKED" : "BAYES_00", "0.4", 2000) + "\n";
    Append(pLog, lines);
  }
  fs::path StatisticsFile() const { return folder.AppData() / statistics::kStatisticsFileName; }
  // The messages of the statistics file, as the service saved it.
  std::uint64_t SavedMessages() {
    const std::string bytes = platform::ReadRegularFile(StatisticsFile().string(), statistics::kMaxStatisticsFileBytes);
    return statistics::TMailHistory::Decode(bytes, clock.Now()).Summarize(clock.Now(), std::chrono::days(7)).figures.Checked();
  }
  int CountIn(TMessageLevel pLevel, const std::string& pPart) const { return testing::CountOf(Messages(pLevel), pPart); }
};

TEST_F(ServiceStatistics, TheDaemonsLogIsCountedAcrossTheDailyRotationAndSavedOncePerMinute) {
  folder.WriteServiceConfig({{"NumberOfLogsKept", "3"}, {"UseSeparateLogFiles", "True"}});
  control->probes.internet = true;
  ASSERT_TRUE(control->Start());
  const std::string log = control->DaemonLogPath();
  ASSERT_FALSE(log.empty());
  WriteMessages(log, 3, 2);
  control->DoWork();
  EXPECT_EQ(control->DashboardSnapshot().mail.messages, 3u);
  // Not saved within the minute of the start; saved once the minute has passed.
  EXPECT_FALSE(fs::exists(StatisticsFile()));
  clock.Advance(61s);
  control->DoWork();
  ASSERT_TRUE(fs::exists(StatisticsFile()));
  EXPECT_EQ(SavedMessages(), 3u);

  // The next day the daemon dies after two more lines; its successor's start rotates the log
  // before a tick has read them, and writes four into the new one.
  clock.ShiftTimeOfDay(24h);
  WriteMessages(log, 2, 0);
  const TProcessId old = control->GetSpamd().Pid();
  ASSERT_EQ(TProcess::Terminate(old), 0u);
  ASSERT_TRUE(testing::WaitUntil([&] { return !TProcess::IsRunning(old); }));
  control->DoWork();
  ASSERT_NE(control->GetSpamd().Pid(), old);
  ASSERT_TRUE(fs::exists(BackupFileName(log, 0))) << "the daemon's log was not rotated";
  WriteMessages(log, 4, 1);
  control->DoWork();

  const web::TDashboardSnapshot snapshot = control->DashboardSnapshot();
  EXPECT_EQ(snapshot.mail.messages, 9u);
  EXPECT_EQ(snapshot.mail.spam, 3u);
  EXPECT_EQ(snapshot.supervision.daemonStarts.at("first_start"), 1u);
  EXPECT_EQ(snapshot.supervision.daemonStarts.at("died"), 1u);
  ASSERT_EQ(snapshot.restarts.size(), 2u);
  EXPECT_EQ(snapshot.restarts.back().cause, "died");
  EXPECT_TRUE(snapshot.supervision.daemonAnswers);
  EXPECT_FALSE(snapshot.supervision.redisReachable.has_value());
  // The status is the object of --status --json, without the last hour the snapshot carries.
  EXPECT_EQ(snapshot.status.value("status", ""), "ok");
  EXPECT_FALSE(snapshot.status.contains("last_hour"));
  EXPECT_EQ(snapshot.lastHour.restarts, 1u);  // the first start was a day ago

  // The stop keeps what was counted since the last save, and the listener never ran.
  EXPECT_EQ(control->WebListenerPid(), cNoProcess);
  control->Stop();
  EXPECT_EQ(SavedMessages(), 9u);
  EXPECT_EQ(Messages(mlError), "");
}

TEST_F(ServiceStatistics, AServiceStartedAgainGoesOnCountingFromTheSavedHistory) {
  ASSERT_TRUE(control->Start());
  WriteMessages(control->DaemonLogPath(), 5, 5);
  control->DoWork();
  control->Stop();
  control = std::make_unique<testing::TestControl>(clock);
  ASSERT_TRUE(control->Start());
  // The totals count since this start; the last hour holds the earlier run's minutes too.
  const web::TDashboardSnapshot snapshot = control->DashboardSnapshot();
  EXPECT_EQ(snapshot.mail.messages, 0u);
  EXPECT_EQ(snapshot.lastHour.messages, 5u);
  EXPECT_DOUBLE_EQ(snapshot.lastHour.spamShare, 1.0);
}

TEST_F(ServiceStatistics, ADamagedStatisticsFileIsSetAsideWithOneWarningAndCountingStartsAfresh) {
  testing::WriteFileAndFolder(StatisticsFile(), "QLVRSTAT but not really a statistics file");
  ASSERT_TRUE(control->Start());
  control->DoWork();
  control->DoWork();
  EXPECT_EQ(CountIn(mlWarning, "The mail statistics"), 1) << Messages(mlWarning);
  EXPECT_THAT(Messages(mlWarning), HasSubstr("counting starts afresh"));
  int setAside = 0;
  for (const auto& entry : fs::directory_iterator(folder.AppData()))
    if (entry.path().filename().string().starts_with("Service.damaged-")) ++setAside;
  EXPECT_EQ(setAside, 1);
  WriteMessages(control->DaemonLogPath(), 2, 1);
  control->DoWork();
  control->Stop();
  EXPECT_EQ(SavedMessages(), 2u);
}

TEST_F(ServiceStatistics, FailedStartsAreCountedByHowTheyFailed) {
  folder.SetDaemonMode("usage");
  control->DoWork();
  const web::TDashboardSnapshot snapshot = control->DashboardSnapshot();
  EXPECT_GE(snapshot.supervision.failedStarts.at("invalid_command_line"), 1u);
  EXPECT_EQ(snapshot.supervision.failedStarts.at("no_rules"), 0u);
}

// ---- the web listener ----

class ServiceWebListener : public ServiceStatistics {
 protected:
  void SetUp() override {
    ServiceStatistics::SetUp();
    port = platform::FindFreeLoopbackPort();
    folder.WriteServiceConfig({{"WebListenAddress", "127.0.0.1:" + std::to_string(port)}});
    control->SetWebListenerProgram(QELVAR_WEB_PROGRAM);
  }
  testing::THttpAnswer Get(const std::string& pPath) { return testing::HttpRequest(port, "GET", pPath); }
  // Ticks until the listener's /status.json counts pMessages in the last hour.
  bool WaitForMessages(std::uint64_t pMessages) {
    return testing::WaitUntil([&] {
      control->DoWork();
      const testing::THttpAnswer answer = Get("/status.json");
      if (answer.status != 200) return false;
      const auto json = nlohmann::json::parse(answer.body, nullptr, false);
      return json.is_object() && json["last_hour"].is_object() && json["last_hour"]["messages"] == pMessages;
    });
  }
  int port = 0;
};

TEST_F(ServiceWebListener, StatusJsonIsTheStatusCommandsObjectWithTheServicesOwnFigures) {
  ASSERT_TRUE(control->Start());
  WriteMessages(control->DaemonLogPath(), 4, 1);
  ASSERT_TRUE(WaitForMessages(4)) << All();
  const auto page = nlohmann::ordered_json::parse(Get("/status.json").body);

  // What "qelvar --status --json" prints once the minute's save has been made.
  clock.Advance(61s);
  control->DoWork();
  TStatusProbes probes;
  probes.lock = [] { return platform::TInstanceLock::TProbeResult{platform::TInstanceLock::lpHeld, platform::CurrentProcessId(), {}}; };
  probes.answers = [](const std::string&, int) { return true; };
  probes.now = [this] { return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count(); };
  std::ostringstream out;
  RunStatusCommand(folder.AppData().string(), true, out, probes);
  const auto command = nlohmann::ordered_json::parse(out.str());

  std::vector<std::string> pageKeys, commandKeys;
  for (const auto& [key, value] : page.items()) pageKeys.push_back(key);
  for (const auto& [key, value] : command.items()) commandKeys.push_back(key);
  EXPECT_EQ(pageKeys, commandKeys);
  EXPECT_EQ(page["last_hour"]["messages"], 4);
  EXPECT_EQ(command["last_hour"], page["last_hour"]);
  EXPECT_DOUBLE_EQ(page["last_hour"]["spam_share"].get<double>(), 0.25);
  EXPECT_DOUBLE_EQ(page["last_hour"]["p95_scan_seconds"].get<double>(), 0.4);
  EXPECT_EQ(page["last_hour"]["restarts"], 1);

  // The metrics count the same messages, with the daemon's first start.
  const std::string metrics = Get("/metrics").body;
  EXPECT_THAT(metrics, HasSubstr("qelvar_messages_total{verdict=\"spam\"} 1"));
  EXPECT_THAT(metrics, HasSubstr("qelvar_messages_total{verdict=\"ham\"} 3"));
  EXPECT_THAT(metrics, HasSubstr("qelvar_daemon_starts_total{cause=\"first_start\"} 1"));
}

TEST_F(ServiceWebListener, AListenerThatDiedIsStartedAgainAfterItsPauseOnTheProgramsClock) {
  ASSERT_TRUE(control->Start());
  ASSERT_TRUE(WaitForMessages(0));
  const TProcessId first = control->WebListenerPid();
  ASSERT_NE(first, cNoProcess);
  ASSERT_EQ(TProcess::Terminate(first), 0u);
  ASSERT_TRUE(testing::WaitUntil([&] {
    control->DoWork();
    return Messages(mlError).find("The web listener ended unexpectedly") != std::string::npos;
  })) << All();
  // Not again before its pause of 5 s has passed.
  control->DoWork();
  EXPECT_EQ(control->WebListenerPid(), cNoProcess);
  clock.Advance(5s);
  WriteMessages(control->DaemonLogPath(), 2, 2);
  ASSERT_TRUE(WaitForMessages(2)) << All();
  EXPECT_NE(control->WebListenerPid(), first);
  EXPECT_EQ(CountIn(mlError, "The web listener ended unexpectedly"), 1);

  // The listener is a process of its own: a thousand idle connections to it hold up no tick.
  std::vector<platform::TTcpConnection> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(platform::TTcpConnection::Connect("127.0.0.1", port, 10s));
  const TProcessId daemon = control->GetSpamd().Pid();
  ASSERT_EQ(TProcess::Terminate(daemon), 0u);
  ASSERT_TRUE(testing::WaitUntil([&] { return !TProcess::IsRunning(daemon); }));
  control->DoWork();
  EXPECT_NE(control->GetSpamd().Pid(), daemon);
  EXPECT_TRUE(folder.DaemonAnswers());
}

TEST_F(ServiceWebListener, ATakenPortIsAWarningAndTheServiceRunsOn) {
  // Another listener holds the address first.
  web::TWebListenerProcess holder;
  web::TWebListenerCommand command{QELVAR_WEB_PROGRAM, "127.0.0.1:" + std::to_string(port), "127.0.0.1"};
  ASSERT_EQ(holder.Start(command), 0);
  ASSERT_TRUE(testing::WaitUntil([&] { return Get("/metrics").status == 200; }));

  control->probes.internet = true;
  ASSERT_TRUE(control->Start());
  ASSERT_TRUE(testing::WaitUntil([&] {
    control->DoWork();
    return Messages(mlWarning).find("another program uses that address and port") != std::string::npos;
  })) << All();
  EXPECT_THAT(Messages(mlWarning), HasSubstr("127.0.0.1:" + std::to_string(port)));
  // Tried again after each pause (a minute of the program's clock: longer than the pauses, far
  // shorter than a run that counts as lasting), told once.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(testing::WaitUntil([&] {
      control->DoWork();
      return control->WebListenerPid() == cNoProcess;
    })) << All();
    control->DoWork();  // the end is noticed (if it came after the last tick), the pause begins
    clock.Advance(1min);
    control->DoWork();
  }
  EXPECT_EQ(CountIn(mlDebug, "The web listener has been started on"), 4) << All();
  EXPECT_EQ(CountIn(mlWarning, "another program uses that address and port"), 1);
  EXPECT_TRUE(folder.DaemonAnswers());
  EXPECT_EQ(Messages(mlError), "");
  holder.Stop();
}

TEST_F(ServiceWebListener, EmptyingTheAddressEndsTheListenerAndASetOneStartsIt) {
  ASSERT_TRUE(control->Start());
  ASSERT_TRUE(WaitForMessages(0));
  const TProcessId listener = control->WebListenerPid();
  folder.WriteServiceConfig({{"WebListenAddress", ""}});
  control->DoWork();
  EXPECT_EQ(control->WebListenerPid(), cNoProcess);
  EXPECT_TRUE(testing::WaitUntil([&] { return !TProcess::IsRunning(listener); }));
  folder.WriteServiceConfig({{"WebListenAddress", "127.0.0.1:" + std::to_string(port)}});
  EXPECT_TRUE(WaitForMessages(0));
}

// ---- the status command's last hour ----

TEST(StatusLastHour, CountsTheMessagesOfTheStatisticsFileAndTheDaemonStartsOfTheLastHour) {
  using statistics::testing::kNoon;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(kNoon.time_since_epoch()).count();
  statistics::TMailHistory history;
  statistics::TDaemonLogParser parser;
  const auto add = [&](statistics::TTimePoint pTime, bool pSpam, const char* pScan) {
    history.Add(parser.Parse(ResultLine(pTime, pSpam, "BAYES_50", pScan, 1000)), pTime);
  };
  add(kNoon - 2h, true, "9.0");  // before the hour
  add(kNoon - 50min, true, "0.2");
  add(kNoon - 10min, false, "0.4");
  add(kNoon - 1min, false, "3.0");
  add(kNoon - 1min, false, "0.3");
  TServiceActivity state;
  state.daemonStartsLastHour = {now - 7200, now - 1800, now - 60};

  const web::TLastHour figures = LastHourFigures(history.Encode(), state, now);
  EXPECT_EQ(figures.messages, 4u);
  EXPECT_DOUBLE_EQ(figures.spamShare, 0.25);
  ASSERT_TRUE(figures.p95ScanSeconds);
  EXPECT_DOUBLE_EQ(*figures.p95ScanSeconds, 3.0);
  EXPECT_EQ(figures.restarts, 2u);

  // A file that cannot be read counts no message, and is left as it is.
  const web::TLastHour damaged = LastHourFigures(std::string("damaged"), state, now);
  EXPECT_EQ(damaged.messages, 0u);
  EXPECT_FALSE(damaged.p95ScanSeconds);
  EXPECT_EQ(damaged.restarts, 2u);

  TStatusReport report;
  report.code = scOk;
  report.serviceRunning = true;
  report.state = state;
  report.lastHour = figures;
  EXPECT_THAT(StatusText(report), HasSubstr("Last hour: 4 messages, 25 % spam"));
  EXPECT_THAT(StatusJson(report), HasSubstr("\"last_hour\":{\"messages\":4,\"spam_share\":0.25,\"p95_scan_seconds\":3.0,\"restarts\":2}"));
}

TEST(StatusLastHour, TheDaemonStartsOfTheHourSurviveTheStateFile) {
  TServiceActivity state;
  state.phase = "running";
  state.daemonStartsLastHour = {1781000000, 1781000300};
  const auto parsed = ParseServiceActivity(SerializeServiceActivity(state));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->daemonStartsLastHour, state.daemonStartsLastHour);
  EXPECT_FALSE(ParseServiceActivity("phase=running\ndaemon_starts_last_hour=2026-01-01T00:00:00Z,soon\n"));
}

}  // namespace
}  // namespace qelvar
