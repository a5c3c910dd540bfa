/*
 * Tests the systemd-backed service layer against a fake systemctl and a fake clock.
 * TServiceControl turns unit properties into service states, sends start, stop, freeze and thaw,
 * waits on the fake clock, and edits unit files in place. TRestartLimit, TFailureRecord and
 * JudgeStop decide after each stop whether a failure beyond the restart rule cancels systemd's
 * restart. The fixtures then drive TZELServiceApplication end to end with a TestService: install
 * writes the whole unit and enables it, uninstall disables and deletes it, and a run with
 * --restart-limit acts as the unit's after-stop step. FakeSystemctl records every command line it
 * gets, which Called and the call lists check.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "common/CapturingHandler.h"
#include "common/FakeClock.h"
#include "common/FakeSystemctl.h"
#include "messages/MessageManager.h"
#include "platform/Environment.h"
#include "platform/Systemd.h"
#include "platform/SystemLog.h"
#include "framework/ServiceUtils.h"

namespace qelvar {
namespace {

using namespace std::chrono_literals;
using testing::CapturingHandler;
using testing::FakeSystemctl;
using testing::ReadFile;
using testing::WriteFile;

const std::string cUnit = "QelvarControl.service";

// Looks for an exact match among the fake's recorded command lines, so a call with extra or
// missing options does not count.
bool Called(const FakeSystemctl& pSystemctl, const std::string& pCall) {
  for (const auto& call : pSystemctl.Calls())
    if (call == pCall) return true;
  return false;
}

TEST(ServiceControl, UnitStatesMapToServiceStates) {
  FakeSystemctl systemctl;
  // Each row pairs an ActiveState and a FreezerState with the expected state. The freezer only
  // matters once the unit is active: inactive, failed, activating and deactivating map the same
  // whatever it says, and reloading still counts as running.
  const std::vector<std::tuple<std::string, std::string, std::uint32_t>> cases = {
      {"inactive", "running", svcStopped},       {"failed", "running", svcStopped},
      {"activating", "running", svcStartPending}, {"deactivating", "running", svcStopPending},
      {"active", "running", svcRunning},          {"reloading", "running", svcRunning},
      {"active", "frozen", svcPaused},            {"active", "freezing", svcPausePending},
      {"active", "thawing", svcContinuePending}};
  for (const auto& [active, freezer, state] : cases) {
    systemctl.Set(cUnit + ".state", "LoadState=loaded\nActiveState=" + active + "\nFreezerState=" + freezer + "\n");
    EXPECT_EQ(TServiceControl::GetState("QelvarControl", ""), state) << active << " " << freezer;
  }
  EXPECT_TRUE(TServiceControl::IsInstalled("QelvarControl", ""));
  // Names are passed without the .service suffix, which the expected show command adds. An unknown
  // unit gives cErrorServiceDoesNotExist instead of a state.
  EXPECT_EQ(TServiceControl::GetState("Missing", ""), cErrorServiceDoesNotExist);
  EXPECT_FALSE(TServiceControl::IsInstalled("Missing", ""));
  EXPECT_FALSE(TServiceControl::IsInstalled("--force", ""));  // never handed to systemctl as an option
  // The -- before the unit name keeps any name from being read as an option, and all three
  // properties are asked for in one show call.
  EXPECT_TRUE(Called(systemctl, "show --property=ActiveState --property=FreezerState --property=LoadState -- Missing.service"));
}

TEST(ServiceControl, ControlsWaitForTheirTargetStateAndGiveUpAfterTheLimit) {
  FakeSystemctl systemctl;
  testing::FakeClock clock;
  // The GetState checks in these tests show that after a verb runs, the fake reports the state
  // stored under that verb's key. Stop is left at deactivating so that its wait runs out.
  systemctl.Set(cUnit + ".state", "LoadState=loaded\nActiveState=inactive\n");
  systemctl.Set(cUnit + ".start", "LoadState=loaded\nActiveState=active\nFreezerState=running\n");
  systemctl.Set(cUnit + ".freeze", "LoadState=loaded\nActiveState=active\nFreezerState=frozen\n");
  systemctl.Set(cUnit + ".thaw", "LoadState=loaded\nActiveState=active\nFreezerState=running\n");
  systemctl.Set(cUnit + ".stop", "LoadState=loaded\nActiveState=deactivating\n");  // never finishes

  // Start reaches active at once, so it succeeds even with a limit of 0. Pause and continue reach
  // frozen and running within their 1000 ms.
  EXPECT_EQ(TServiceControl::Start("QelvarControl", "", true, 0), 0u);
  EXPECT_EQ(TServiceControl::Pause("QelvarControl", "", true, 1000), 0u);
  EXPECT_EQ(TServiceControl::Continue("QelvarControl", "", true, 1000), 0u);
  // Stop never leaves deactivating, so the wait must end with cErrorTimeout. On the fake clock
  // that takes at least the 5000 ms limit and less than 100 ms beyond it, which bounds the polling
  // step.
  const std::uint64_t before = clock.TickCount();
  EXPECT_EQ(TServiceControl::Stop("QelvarControl", "", true, 5000), cErrorTimeout);
  EXPECT_GE(clock.TickCount() - before, 5000u);
  EXPECT_LT(clock.TickCount() - before, 5100u);
  EXPECT_EQ(TServiceControl::Stop("QelvarControl", "", false, 0), 0u);  // no wait: asked, done
  // Start is sent with --no-block, so the wait is done by polling the state. Freeze is sent
  // without that option.
  EXPECT_TRUE(Called(systemctl, "start --no-block -- QelvarControl.service"));
  EXPECT_TRUE(Called(systemctl, "freeze -- QelvarControl.service"));
  EXPECT_EQ(TServiceControl::Start("Missing", "", true, 0), cErrorServiceDoesNotExist);

  // A key of the form verb.fail makes the fake fail that verb with the given text, which must come
  // back as cErrorAccessDenied.
  systemctl.Set("start.fail", "Access denied");
  EXPECT_EQ(TServiceControl::Start("QelvarControl", "", false, 0), cErrorAccessDenied);
}

TEST(ServiceControl, TheStartupTypeEnablesOrDisablesAndStartsOrStopsToMatch) {
  FakeSystemctl systemctl;
  testing::FakeClock clock;
  const std::string stopped = "LoadState=loaded\nActiveState=inactive\n";
  const std::string running = "LoadState=loaded\nActiveState=active\nFreezerState=running\n";
  systemctl.Set(cUnit + ".start", running);
  systemctl.Set(cUnit + ".stop", stopped);

  // Starting from stopped, sstAutomatic enables and starts the unit and sstDisabled disables and
  // stops it, as the states read afterwards show.
  systemctl.Set(cUnit + ".state", stopped);
  TServiceControl::SetStartupType("QelvarControl", sstAutomatic, "");
  EXPECT_TRUE(Called(systemctl, "enable -- QelvarControl.service"));
  EXPECT_EQ(TServiceControl::GetState("QelvarControl", ""), svcRunning);

  TServiceControl::SetStartupType("QelvarControl", sstDisabled, "");
  EXPECT_TRUE(Called(systemctl, "disable -- QelvarControl.service"));
  EXPECT_EQ(TServiceControl::GetState("QelvarControl", ""), svcStopped);

  // Comparing call counts shows that for a unit that is not installed, only the single state query
  // runs, with no enable and no start.
  const std::size_t calls = systemctl.Calls().size();
  TServiceControl::SetStartupType("Missing", sstAutomatic, "");  // not installed: nothing but the look
  EXPECT_EQ(systemctl.Calls().size(), calls + 1);
}

TEST(ServiceControl, ExecutableAndLoginComeFromTheUnit) {
  FakeSystemctl systemctl;
  // The show output carries ExecStart in systemd's structured form. GetExecutingFile must return
  // its argv[] part up to the next " ; ", not the path field.
  systemctl.Set(cUnit + ".state",
                "LoadState=loaded\nUser=mail\nExecStart={ path=/usr/lib/qelvar/qelvar ; argv[]=/usr/lib/qelvar/qelvar -x ; "
                "ignore_errors=no ; start_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }\n");
  EXPECT_EQ(TServiceControl::GetExecutingFile("QelvarControl", ""), "/usr/lib/qelvar/qelvar -x");
  EXPECT_EQ(TServiceControl::GetLogin("QelvarControl"), "mail");
  // An empty User= means the unit runs as root. A unit that does not exist gives no login at all
  // (std::nullopt).
  systemctl.Set(cUnit + ".state", "LoadState=loaded\nUser=\n");
  EXPECT_EQ(TServiceControl::GetLogin("QelvarControl"), "root");
  EXPECT_EQ(TServiceControl::GetExecutingFile("Missing", ""), "");
  EXPECT_EQ(TServiceControl::GetLogin("Missing"), std::nullopt);
}

TEST(ServiceControl, AUserPrincipalNameBecomesDomainBackslashUser) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"svc@mail.example.com", "mail\\svc"}, {"svc@CORP", "CORP\\svc"}, {"mail", "mail"}, {"DOM\\svc", "DOM\\svc"}};
  for (const auto& [account, login] : cases) EXPECT_EQ(TServiceControl::LoginFromAccount(account), login) << account;
}

TEST(ServiceControl, ChangesToAnInstalledUnitKeepWhatElseItHolds) {
  FakeSystemctl systemctl;
  const std::string path = systemctl.UnitFolder() + "/" + cUnit;
  // The hand-written comment, the blank line between sections and the Nice= setting must all
  // survive the edits below, unchanged and in place.
  WriteFile(path, "# by hand\n[Unit]\nDescription=Old\n\n[Service]\nExecStart=/opt/q/qelvar\nNice=5\n");
  EXPECT_TRUE(TServiceControl::SetDescription("QelvarControl", "100% new"));
  // A reset period of 3600 s and two restarts before a final fatNone give StartLimitIntervalSec=0,
  // Restart=on-failure and an after-stop step with --restart-limit=2/3600. The 2500 ms delay is
  // not whole seconds, so it is written as RestartSec=2500ms.
  TServiceFailureActions actions{3600, "", "", {{fatRestart, 2500}, {fatRestart, 2500}, {fatNone, 10000}}};
  EXPECT_TRUE(TServiceControl::SetFailureActions("QelvarControl", actions));
  EXPECT_TRUE(TSystemdUnits::QuoteExecStart("QelvarControl"));
  EXPECT_TRUE(TSystemdUnits::QuoteExecStart("QelvarControl"));  // already quoted: unchanged
  // The % in the description is doubled. New [Unit] keys follow that section's last key and new
  // [Service] keys follow Nice=. The ExecStopPost path is the quoted ExecStart program behind a -
  // prefix.
  EXPECT_EQ(ReadFile(path),
            "# by hand\n[Unit]\nDescription=100%% new\nStartLimitIntervalSec=0\n\n"
            "[Service]\nExecStart=\"/opt/q/qelvar\"\nNice=5\nRestart=on-failure\nRestartSec=2500ms\n"
            "ExecStopPost=-\"/opt/q/qelvar\" --restart-limit=2/3600\n");
  EXPECT_TRUE(Called(systemctl, "daemon-reload"));

  // With fatNone first there is no restart at all: Restart=no is written, and the start-limit key,
  // RestartSec and the after-stop step are removed.
  actions.Actions = {{fatNone, 10000}, {fatRestart, 10000}};
  EXPECT_TRUE(TServiceControl::SetFailureActions("QelvarControl", actions));
  EXPECT_EQ(ReadFile(path), "# by hand\n[Unit]\nDescription=100%% new\n\n[Service]\nExecStart=\"/opt/q/qelvar\"\nNice=5\nRestart=no\n");

  // A description that spans lines cannot be one unit key and is refused. For a unit without a
  // file the error is cErrorServiceDoesNotExist, and no file is created.
  EXPECT_FALSE(TServiceControl::SetDescription("QelvarControl", "two\nlines"));
  EXPECT_FALSE(TServiceControl::SetDescription("Missing", "x"));
  EXPECT_EQ(TServiceControl::LastError().Code, cErrorServiceDoesNotExist);
  EXPECT_FALSE(std::filesystem::exists(systemctl.UnitFolder() + "/Missing.service"));
}

// A unit of an earlier version counted starts; the administrator's own steps after a stop stay.
TEST(ServiceControl, FailureActionsReplaceTheStartLimitAndOnlyTheirOwnStepAfterAStop) {
  FakeSystemctl systemctl;
  const std::string path = systemctl.UnitFolder() + "/" + cUnit;
  // This unit has an older start limit, an administrator's own ExecStopPost and a restart-limit
  // step that points at another program path. ExecStart has a - prefix, a blank in its path and an
  // argument.
  WriteFile(path,
            "[Unit]\nStartLimitIntervalSec=86400\nStartLimitBurst=4\n\n[Service]\nExecStart=-\"/opt/q 1/qelvar\" -x\n"
            "ExecStopPost=/usr/local/bin/notify-admin\nExecStopPost=-\"/old/qelvar\" --restart-limit=9/60\n");
  // A reset period of 0xFFFFFFFF is written as infinity, and the one fatRestart before fatNone
  // gives 1 restart. The 10000 ms delay is whole seconds, so it becomes RestartSec=10.
  TServiceFailureActions actions{0xFFFFFFFFu, "", "", {{fatRestart, 10000}, {fatNone, 10000}}};
  EXPECT_TRUE(TServiceControl::SetFailureActions("QelvarControl", actions));
  // StartLimitBurst goes and StartLimitIntervalSec becomes 0, while notify-admin stays. The old
  // restart-limit step is replaced by one built only from ExecStart's program, without its -x
  // argument.
  EXPECT_EQ(ReadFile(path),
            "[Unit]\nStartLimitIntervalSec=0\n\n[Service]\nExecStart=-\"/opt/q 1/qelvar\" -x\n"
            "ExecStopPost=/usr/local/bin/notify-admin\nRestart=on-failure\nRestartSec=10\n"
            "ExecStopPost=-\"/opt/q 1/qelvar\" --restart-limit=1/infinity\n");

  // Turning restarts off removes only the framework's own keys and step, and the [Unit] header
  // stays even though it is now empty.
  actions.Actions = {{fatNone, 10000}};
  EXPECT_TRUE(TServiceControl::SetFailureActions("QelvarControl", actions));
  EXPECT_EQ(ReadFile(path),
            "[Unit]\n\n[Service]\nExecStart=-\"/opt/q 1/qelvar\" -x\nExecStopPost=/usr/local/bin/notify-admin\n"
            "Restart=no\n");
}

TEST(RestartLimit, ReadsRestartsAndResetPeriod) {
  // The text is restarts/period in seconds, or infinity for no reset period. 4294967294 is
  // accepted and 4294967296 is not, a period of 0 is allowed but 0 restarts are not, and Text()
  // must give back the exact input.
  const std::vector<std::tuple<std::string, std::uint32_t, std::optional<std::uint32_t>>> good = {
      {"3/86400", 3, 86400}, {"1/infinity", 1, std::nullopt}, {"3/0", 3, 0}, {"10/4294967294", 10, 4294967294u}};
  for (const auto& [text, restarts, period] : good) {
    const auto limit = TRestartLimit::Parse(text);
    ASSERT_TRUE(limit) << text;
    EXPECT_EQ(limit->Restarts, restarts) << text;
    EXPECT_EQ(limit->ResetPeriod, period) << text;
    EXPECT_EQ(limit->Text(), text);
  }
  // A surrounding blank, a sign, a unit suffix, an extra field or a capitalised infinity each make
  // the text invalid.
  for (const std::string text : {"", "3", "3/", "/86400", "0/86400", "-1/60", "3/-60", "3/1d", "3/86400/1", " 3/86400",
                                 "3/86400 ", "3/Infinity", "3/4294967296"})
    EXPECT_FALSE(TRestartLimit::Parse(text)) << text;
}

TEST(RestartLimit, TheRecordReadsWhatItWritesAndNothingElse) {
  // A record holds a failure count and a tick time in milliseconds. Parse must accept what Text()
  // writes and refuse text in which either line is missing or malformed.
  const TFailureRecord record{3, 123456789012};
  EXPECT_EQ(TFailureRecord::Parse(record.Text()), record);
  for (const std::string text : {"", "failures=3\n", "last-failure=5\n", "failures=x\nlast-failure=5\n",
                                 "failures=3\nlast-failure=-5\n", "\x01garbage"})
    EXPECT_FALSE(TFailureRecord::Parse(text)) << text;
}

// Each case traces JudgeStop with 3 allowed restarts. When systemd's restart count is known, the
// failure count is that count plus one, so 3 restarts give 4 and no restart. It drops back to 1
// once the record's time is a full reset period (cDay ms) old. Without a restart count, the
// record's count plus one is used, or 1 when there is no record.
TEST(RestartLimit, TheFailureBeyondTheLimitIsNotRestartedAndTheCountStartsAgainAsTheFailureActionsSay) {
  // One day in milliseconds, the unit of Now and of the record's time, while the limit's reset
  // period is in seconds.
  constexpr std::uint64_t cDay = 86'400'000;
  constexpr std::uint64_t t0 = 5'000'000;
  const TRestartLimit daily{3, 86400};
  const TRestartLimit forever{3, std::nullopt};
  using V = TStopVerdict;
  struct Case {
    const char* what;
    const TRestartLimit& limit;
    std::string result;
    bool requested;
    std::optional<std::uint32_t> restarts;
    std::optional<TFailureRecord> record;
    std::uint64_t now;
    V::TKind kind;
    std::uint32_t failures;
  };
  // A successful stop gives skForget and a requested stop gives skNothing, whatever the record
  // says. Only the restart and no-restart verdicts carry a new record.
  const Case cases[] = {
      {"a stop without a failure ends the count", daily, "success", false, 3, TFailureRecord{3, t0}, t0, V::skForget, 0},
      {"a failed stop a person asked for", daily, "timeout", true, 2, TFailureRecord{2, t0}, t0 + 1, V::skNothing, 0},
      {"the first failure after a person's start", daily, "signal", false, 0, TFailureRecord{4, t0}, t0 + 10, V::skRestart, 1},
      {"the second", daily, "exit-code", false, 1, TFailureRecord{1, t0}, t0 + 20'000, V::skRestart, 2},
      {"the third", daily, "signal", false, 2, TFailureRecord{2, t0}, t0 + 20'000, V::skRestart, 3},
      {"the fourth, just within a day", daily, "signal", false, 3, TFailureRecord{3, t0}, t0 + cDay - 1, V::skNoRestart, 4},
      {"the fourth, a day after the third", daily, "signal", false, 3, TFailureRecord{3, t0}, t0 + cDay, V::skRestart, 1},
      {"no record: systemd's restarts count", daily, "signal", false, 3, std::nullopt, t0, V::skNoRestart, 4},
      {"no record, fewer restarts", daily, "watchdog", false, 1, std::nullopt, t0, V::skRestart, 2},
      {"a record of another boot", daily, "signal", false, 3, TFailureRecord{1, t0 + 1}, t0, V::skNoRestart, 4},
      {"systemd not asked: the record counts", daily, "signal", false, std::nullopt, TFailureRecord{3, t0}, t0 + 1, V::skNoRestart, 4},
      {"systemd not asked, no record", daily, "signal", false, std::nullopt, std::nullopt, t0, V::skRestart, 1},
      {"no reset period: a year later", forever, "signal", false, 3, TFailureRecord{3, t0}, t0 + 365 * cDay, V::skNoRestart, 4},
      {"a count at its end does not wrap", daily, "signal", false, 3, TFailureRecord{4294967295u, t0}, t0 + 1, V::skNoRestart, 4},
  };
  for (const Case& c : cases) {
    TStopFacts facts;
    facts.Result = c.result;
    facts.RequestedStop = c.requested;
    facts.AutomaticRestarts = c.restarts;
    facts.Record = c.record;
    facts.Now = c.now;
    const TStopVerdict verdict = JudgeStop(c.limit, facts);
    EXPECT_EQ(verdict.Kind, c.kind) << c.what;
    // Forget and nothing verdicts carry no record to compare. The others must stamp the new count
    // with the current time.
    if (c.kind == V::skRestart || c.kind == V::skNoRestart) {
      EXPECT_EQ(verdict.Record, (TFailureRecord{c.failures, c.now})) << c.what;
    }
  }
}

// What a service of the test's own tells the framework about itself.
TServiceDefinition TestDefinition() {
  TServiceDefinition definition;
  definition.Description = "Runs the test's 100% daemon";
  // Three fatRestart steps before fatNone over 86400 s become --restart-limit=3/86400 in the
  // installed unit, and the 10000 ms delay becomes RestartSec=10.
  definition.FailureActions = {86400, "", "", {{fatRestart, 10000}, {fatRestart, 10000}, {fatRestart, 10000}, {fatNone, 10000}}};
  // Each line of the header becomes a # comment line at the top of the unit file.
  definition.UnitHeader = "Written by the test's installation.\nA second line.";
  // The settings are built from the unit's paths at install time. A value with a blank is quoted,
  // a comment becomes # lines above its key, and an empty comment adds no line.
  definition.UnitSettings = [](const TUnitPaths& pPaths) {
    return std::vector<TUnitSetting>{{"Unit", "Conflicts", "other-daemon.service", "The daemon takes the same port."},
                                     {"Service", "KillMode", "mixed", ""},
                                     {"Service", "ReadWritePaths", pPaths.ProgramFolder + " -/etc/other", "Two lines\nof comment."}};
  };
  definition.ReplacedUnit = "other-daemon.service";
  // The first %s takes the replaced unit and the second the service's name, as the notice checked
  // in the install tests shows.
  definition.ReplacedUnitNotice = "%s has made way for %s.";
  // A refused account throws, and the installer reports the exception's text and writes nothing.
  definition.CheckAccount = [](const std::string& pAccount) {
    if (pAccount == "refused") throw EServiceInstallError("not this account");
  };
  return definition;
}

// A service as the application installs it; its after-install handler completes the unit the
// way the service does.
class TestService final : public IInstallableService {
 public:
  const std::string& Name() const override { return name; }
  const std::string& DisplayName() const override { return displayName; }
  const std::string& ServiceStartName() const override { return account; }
  const std::string& Password() const override { return password; }
  const TServiceDefinition& Definition() const override { return definition; }
  void DoBeforeInstall() override { ++beforeInstall; }
  // Runs the service's own finishing edits on the unit and records whether the unit file exists
  // yet. The install test expects it not to, since the complete content is written only after this
  // handler.
  void DoAfterInstall() override {
    ++afterInstall;
    unitFileDuringAfterInstall = std::filesystem::exists(TSystemdUnits::UnitFilePath(Name()));
    TSystemdUnits::QuoteExecStart(Name());
    TServiceControl::SetDescription(Name(), definition.Description);
    TServiceControl::SetFailureActions(Name(), definition.FailureActions);
  }
  std::string name = "QelvarControl";
  std::string displayName = "Velmoor";
  std::string account;
  std::string password;
  TServiceDefinition definition = TestDefinition();
  int beforeInstall = 0;
  int afterInstall = 0;
  // Starts as true, so only DoAfterInstall can make the install test's false check pass.
  bool unitFileDuringAfterInstall = true;
};

class ServiceApplicationTest : public ::testing::Test {
 protected:
  ServiceApplicationTest() {
    // The framework sees its program at a path with a blank, which is why ExecStart and
    // ReadWritePaths are quoted in the expected unit.
    platform::SetModuleOverride(platform::TModuleOverride{true, "/opt/q 1/qelvar"});
    TMessageManager::Clear();
    // Each test starts with only the capturing handler registered, so notices and errors can be
    // looked up in it.
    TMessageManager::Enregister(fMessages);
  }
  ~ServiceApplicationTest() override {
    TMessageManager::Clear();
    platform::SetModuleOverride(std::nullopt);
  }
  // Runs the application as the program would with these arguments. Both streams are emptied first
  // so each check sees only this run's output.
  int Run(std::vector<std::string> pArguments) {
    fOutput.str("");
    fErrors.str("");
    TZELServiceApplication application(ParseCommandLine(pArguments), fOutput, fErrors);
    // The host callback counts its runs and returns 7, which Run returns when no installation
    // switch is given.
    return application.Run(fService, [this] { return ++fHostRuns, 7; });
  }
  std::string UnitFile() const { return fSystemctl.UnitFolder() + "/" + cUnit; }

  FakeSystemctl fSystemctl;
  TestService fService;
  int fHostRuns = 0;
  std::ostringstream fOutput;
  std::ostringstream fErrors;
  // Captures messages of every level down to debug.
  std::shared_ptr<CapturingHandler> fMessages = std::make_shared<CapturingHandler>(mlDebug);
};

// The framework's own settings, the definition's in their sections with their comments, and the
// restart rule of the failure actions.
const char* const cInstalledUnit =
    "# Written by the test's installation.\n"
    "# A second line.\n"
    "\n"
    "[Unit]\n"
    "Description=Runs the test's 100%% daemon\n"
    "# The daemon takes the same port.\n"
    "Conflicts=other-daemon.service\n"
    "StartLimitIntervalSec=0\n"
    "\n"
    "[Service]\n"
    "Type=notify\n"
    "ExecStart=\"/opt/q 1/qelvar\"\n"
    "User=root\n"
    "KillMode=mixed\n"
    "# Two lines\n"
    "# of comment.\n"
    "ReadWritePaths=\"/opt/q 1\" -/etc/other\n"
    "Restart=on-failure\n"
    "RestartSec=10\n"
    "ExecStopPost=-\"/opt/q 1/qelvar\" --restart-limit=3/86400\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

TEST_F(ServiceApplicationTest, WithoutAnInstallationSwitchTheHostRunsTheService) {
  EXPECT_EQ(Run({}), 7);
  EXPECT_EQ(fHostRuns, 1);
  EXPECT_TRUE(fSystemctl.Calls().empty());
}

TEST_F(ServiceApplicationTest, InstallWritesTheWholeUnitOnceAndEnablesIt) {
  fService.account = "root";
  // Switches match regardless of case and with either a - or a / prefix, as the later /INSTALL and
  // /Uninstall runs show.
  EXPECT_EQ(Run({"-install"}), 0);
  EXPECT_EQ(fHostRuns, 0);
  EXPECT_EQ((std::pair{fService.beforeInstall, fService.afterInstall}), (std::pair{1, 1}));
  EXPECT_FALSE(fService.unitFileDuringAfterInstall);  // nothing on disk until the content is complete
  EXPECT_EQ(ReadFile(UnitFile()), cInstalledUnit);
  EXPECT_EQ(fOutput.str(), "Service installed successfully\n");
  // systemd reloads its unit files before the enable. The replaced unit is only queried here,
  // because it is neither enabled nor active.
  EXPECT_EQ(fSystemctl.Calls(), (std::vector<std::string>{"daemon-reload", "enable -- QelvarControl.service",
                                                          "is-enabled -- other-daemon.service",
                                                          "is-active -- other-daemon.service"}));
  // A second install writes the same content again, and /SILENT drops the success message.
  EXPECT_EQ(Run({"/INSTALL", "/SILENT"}), 0);
  EXPECT_EQ(ReadFile(UnitFile()), cInstalledUnit);  // the same file again
  EXPECT_EQ(fOutput.str(), "");
  for (const auto& entry : std::filesystem::directory_iterator(fSystemctl.UnitFolder()))
    EXPECT_EQ(entry.path().filename(), cUnit);  // no temporary file left beside it
}

TEST_F(ServiceApplicationTest, TheReplacedUnitIsStoppedAndDisabledAtInstallationOnly) {
  // A replaced unit that is either enabled or active is stopped and disabled with disable --now.
  // The notice must reach both the output and the message handlers.
  const std::vector<std::pair<std::string, std::string>> cases = {{"other-daemon.service.enabled", "enabled\n"},
                                                                   {"other-daemon.service.active", ""}};
  for (const auto& [file, content] : cases) {
    fSystemctl.Set(file, content);
    EXPECT_EQ(Run({"/install"}), 0) << file;
    EXPECT_TRUE(Called(fSystemctl, "disable --now -- other-daemon.service")) << file;
    const std::string notice = "other-daemon.service has made way for QelvarControl.";
    EXPECT_NE(fOutput.str().find(notice), std::string::npos) << fOutput.str();
    EXPECT_TRUE(fMessages->Contains(notice));
    // Clears the fake's call log so the next case checks only its own calls.
    std::filesystem::remove(fSystemctl.StateFolder() + "/calls");
  }
  // Uninstall leaves the replaced unit alone even when that unit is enabled.
  fSystemctl.Set("other-daemon.service.enabled", "enabled\n");
  EXPECT_EQ(Run({"/UNINSTALL"}), 0);
  for (const auto& call : fSystemctl.Calls()) EXPECT_EQ(call.find("other-daemon"), std::string::npos) << call;

  // A service that replaces nothing asks about no other unit.
  fService.definition.ReplacedUnit.clear();
  std::filesystem::remove(fSystemctl.StateFolder() + "/calls");
  EXPECT_EQ(Run({"/INSTALL"}), 0);
  for (const auto& call : fSystemctl.Calls()) EXPECT_EQ(call.find("other-daemon"), std::string::npos) << call;
}

TEST_F(ServiceApplicationTest, UninstallStopsDisablesAndRemovesTheUnit) {
  ASSERT_EQ(Run({"/INSTALL"}), 0);
  std::filesystem::remove(fSystemctl.StateFolder() + "/calls");
  EXPECT_EQ(Run({"/Uninstall"}), 0);
  EXPECT_FALSE(std::filesystem::exists(UnitFile()));
  EXPECT_EQ(fOutput.str(), "Service uninstalled successfully\n");
  // Uninstall stops and disables in one call, then deletes the file and reloads.
  EXPECT_EQ(fSystemctl.Calls(), (std::vector<std::string>{"disable --now -- QelvarControl.service", "daemon-reload"}));

  // A second uninstall finds no unit file and fails with exit code 1.
  EXPECT_EQ(Run({"/UNINSTALL"}), 1);  // nothing left to remove
  EXPECT_NE(fErrors.str().find("The service could not be uninstalled: The service is not installed"), std::string::npos);
}

TEST_F(ServiceApplicationTest, WithoutSystemdOnlyTheFileIsWrittenAndRemoved) {
  // With systemd reported as not running, install only writes the file. Uninstall also removes the
  // multi-user.target.wants link that an earlier enable left, and neither calls systemctl.
  platform::SetSystemdRunningOverride(false);
  const std::string wanted = fSystemctl.UnitFolder() + "/multi-user.target.wants";
  std::filesystem::create_directories(wanted);
  std::filesystem::create_symlink(UnitFile(), wanted + "/" + cUnit);  // an earlier enable
  EXPECT_EQ(Run({"/INSTALL"}), 0);
  EXPECT_TRUE(std::filesystem::exists(UnitFile()));
  EXPECT_EQ(Run({"/UNINSTALL"}), 0);
  EXPECT_FALSE(std::filesystem::exists(UnitFile()));
  EXPECT_FALSE(std::filesystem::is_symlink(wanted + "/" + cUnit));
  EXPECT_TRUE(fSystemctl.Calls().empty());
}

TEST_F(ServiceApplicationTest, AnAccountAUnitCannotCarryIsRejectedAndNothingIsWritten) {
  // Each account holds a line break, a quote, a percent sign, a backslash or a blank. The test
  // expects each to be refused before any file is written or systemctl is called.
  for (const std::string account : {"mail\nExecStartPre=/bin/evil", "ma\"il", "o'brien", "m%i", "dom\\user", "two words"}) {
    fService.account = account;
    EXPECT_EQ(Run({"/INSTALL"}), 1) << account;
    EXPECT_FALSE(std::filesystem::exists(UnitFile())) << account;
    EXPECT_NE(fErrors.str().find("The service could not be installed: The account name given with \"/user=\" cannot"),
              std::string::npos)
        << fErrors.str();
    // /SILENT keeps the failure exit code but writes nothing to the error stream.
    EXPECT_EQ(Run({"/INSTALL", "/SILENT"}), 1);
    EXPECT_EQ(fErrors.str(), "");
  }
  EXPECT_TRUE(fSystemctl.Calls().empty());
}

TEST_F(ServiceApplicationTest, AnAccountTheServiceRefusesIsRefusedBeforeAnythingIsWritten) {
  // CheckAccount runs before the unit is written or systemctl is called, so its refusal leaves
  // nothing behind.
  fService.account = "refused";
  EXPECT_EQ(Run({"/INSTALL"}), 1);
  EXPECT_NE(fErrors.str().find("The service could not be installed: not this account"), std::string::npos) << fErrors.str();
  EXPECT_FALSE(std::filesystem::exists(UnitFile()));
  EXPECT_TRUE(fSystemctl.Calls().empty());
}

TEST_F(ServiceApplicationTest, AFailedEnableIsAFailedInstallation) {
  // The enable verb fails, and the installation exits with 1 and includes systemctl's text in its
  // message.
  fSystemctl.Set("enable.fail", "Failed to enable unit: Access denied");
  EXPECT_EQ(Run({"/INSTALL"}), 1);
  EXPECT_NE(fErrors.str().find("systemd could not enable it: Failed to enable unit: Access denied"), std::string::npos)
      << fErrors.str();
}


// What systemd gives the unit's step after each stop: how the service ended and its NRestarts;
// the time of the process-wide clock; a system log of the test's own.
class AfterStopTest : public ServiceApplicationTest {
 protected:
  // The system log is a datagram receiver in the fake's state folder, and the environment variable
  // points the framework's system-log output at it.
  AfterStopTest() : fSystemLog(fSystemctl.StateFolder() + "/syslog") {
    platform::SetEnvironmentVariable("QELVAR_SYSLOG_SOCKET", fSystemLog.Path());
  }
  // Clears the variables set for the after-stop runs so they do not reach the next test.
  ~AfterStopTest() override {
    platform::SetEnvironmentVariable("SERVICE_RESULT", std::nullopt);
    platform::SetEnvironmentVariable("QELVAR_SYSLOG_SOCKET", std::nullopt);
  }
  // Plays systemd running the unit's after-stop step. SERVICE_RESULT tells how the service ended,
  // NRestarts comes from the unit's state, and the argument is the installed unit's restart limit.
  int Stopped(const std::string& pResult, std::uint32_t pRestarts) {
    platform::SetEnvironmentVariable("SERVICE_RESULT", pResult);
    fSystemctl.Set(cUnit + ".state", "LoadState=loaded\nNRestarts=" + std::to_string(pRestarts) + "\n");
    return Run({"--restart-limit=3/86400"});
  }
  // The failure record lives in the fake's runtime folder, under the unit's name.
  std::string Record() const { return fSystemctl.RuntimeFolder() + "/" + cUnit + ".failures"; }

  testing::FakeClock fClock;
  platform::TDatagramReceiver fSystemLog;
};

TEST_F(AfterStopTest, TheFourthFailureIsCountedSaidInOneLineAndItsRestartCancelled) {
  fSystemctl.Set(cUnit + ".stop.jobs", "913 QelvarControl.service stop running\n");
  // Three failures 23 h apart stay within the 86400 s reset period. The count climbs from 1 to 3,
  // each stamped with the clock's time, and no stop is sent.
  for (std::uint32_t restarts : {0u, 1u, 2u}) {
    EXPECT_EQ(Stopped("signal", restarts), 0);
    EXPECT_EQ(TFailureRecord::Parse(ReadFile(Record())), (TFailureRecord{restarts + 1, fClock.TickCount()}));
    fClock.Advance(std::chrono::hours(23));
  }
  EXPECT_FALSE(Called(fSystemctl, "stop --no-block -- QelvarControl.service"));

  // With NRestarts at 3, this fourth failure exceeds the 3 allowed restarts. The pending restart
  // is cancelled with a non-blocking stop, and the reason is logged as an error.
  EXPECT_EQ(Stopped("signal", 3), 0);
  EXPECT_TRUE(Called(fSystemctl, "stop --no-block -- QelvarControl.service"));
  const std::string line =
      "QelvarControl.service is not restarted after this failure (signal): it failed 4 times with less than 24 h between "
      "one failure and the next, and its restart rule allows 3 restarts. It stays stopped until it is started "
      "(\"systemctl start QelvarControl.service\").";
  EXPECT_TRUE(fMessages->Contains(line));
  EXPECT_EQ(fMessages->Entries().back().level, mlError);
  // The same text must reach the system log as one datagram with no line break, and no second
  // datagram may follow.
  const std::string entry = fSystemLog.Receive(2000ms).value_or("");
  EXPECT_NE(entry.find(line), std::string::npos) << entry;
  EXPECT_EQ(entry.find('\n'), std::string::npos) << entry;
  EXPECT_FALSE(fSystemLog.Receive(100ms)) << "one line";
  EXPECT_EQ(fErrors.str(), "");
}

TEST_F(AfterStopTest, StopsAPersonAskedForAreNotCountedAndACleanStopEndsTheCount) {
  // Stores a record of 3 failures, which the timeout stops below must leave exactly as it is.
  WriteFile(Record(), TFailureRecord{3, fClock.TickCount()}.Text());
  for (const std::string job : {"stop", "restart"}) {
    // A running stop or restart job of the unit marks the stop as one a person asked for.
    fSystemctl.Set(cUnit + ".jobs", "77 QelvarControl.service " + job + " running\n");
    EXPECT_EQ(Stopped("timeout", 3), 0) << job;
    EXPECT_EQ(TFailureRecord::Parse(ReadFile(Record())), (TFailureRecord{3, fClock.TickCount()})) << job;
  }
  // A failure while systemd starts the unit is one.
  fSystemctl.Set(cUnit + ".jobs", "78 QelvarControl.service start running\n");
  fSystemctl.Set(cUnit + ".stop.jobs", "79 QelvarControl.service stop running\n");
  // With 3 restarts this failure is the fourth, so its restart is cancelled.
  EXPECT_EQ(Stopped("exit-code", 3), 0);
  EXPECT_TRUE(Called(fSystemctl, "stop --no-block -- QelvarControl.service"));

  // A successful stop deletes the record, and deleting a record that is already gone is no error.
  EXPECT_EQ(Stopped("success", 0), 0);
  EXPECT_FALSE(std::filesystem::exists(Record()));
  EXPECT_EQ(Stopped("success", 0), 0);  // nothing to remove: still fine
}

TEST_F(AfterStopTest, ByHandOrWithAMalformedLimitItDoesNothingAndSaysWhy) {
  // Without SERVICE_RESULT the run did not come from systemd, so it exits with 64 and explains
  // that systemd runs it.
  EXPECT_EQ(Run({"--restart-limit=3/86400"}), 64);  // no $SERVICE_RESULT
  EXPECT_NE(fErrors.str().find("systemd runs it (ExecStopPost=)"), std::string::npos) << fErrors.str();
  platform::SetEnvironmentVariable("SERVICE_RESULT", "signal");
  // A limit that Parse refuses also exits with 64. Neither case touches systemctl, the record or
  // the host.
  EXPECT_EQ(Run({"--restart-limit=three"}), 64);
  EXPECT_NE(fErrors.str().find("\"--restart-limit=three\" is no restart limit"), std::string::npos) << fErrors.str();
  EXPECT_TRUE(fSystemctl.Calls().empty());
  EXPECT_FALSE(std::filesystem::exists(Record()));
  EXPECT_EQ(fHostRuns, 0);
}

}  // namespace
}  // namespace qelvar
