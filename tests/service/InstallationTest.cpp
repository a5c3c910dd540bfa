/*
 * Runs the built qelvar program as a child process against a private temporary folder and checks
 * what its install, uninstall, help and after-stop commands print, return and leave on disk. The
 * fixture's Qelvar method points the unit folder, the application-data folder and the system-log
 * socket into that folder through environment variables. It then runs the program, puts the
 * earlier variables back and collects the datagrams the child sent into fSystemLogEntries. Each
 * test then inspects the unit file, "Service.log", the collected system-log entries and, where a
 * FakeSystemctl is used, the calls it recorded.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <map>
#include <optional>

#include "common/FakeSystemctl.h"
#include "common/TempDir.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/Process.h"
#include "platform/SystemLog.h"
#include "platform/ThisProcess.h"
#include "service/ServiceTestSupport.h"
#include "support/StringUtils.h"

namespace qelvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A password put on command lines so that the tests can search every output, log entry and file
// for it and show it is never written.
const std::string cSecret = "Pw-7f3c9e1a-Secret";

// The built qelvar run as an administrator would run it, with the unit folder, the
// application-data folder and the system log of the test's own, and the language asked for.
class InstallationTest : public ::testing::Test {
 protected:
  // fSystemLog is declared after fDir, so fDir already exists when the receiver is given its
  // socket path inside it.
  InstallationTest() : fSystemLog(fDir.File("syslog")) {
    // The unit folder exists before any run, so a later check that it is empty still finds it
    // present.
    fs::create_directories(Units());
    fs::create_directories(fDir.File("app"));
  }

  // With pOwnUnitFolder false, QELVAR_SYSTEMD_UNIT_DIR gets no value and the program picks its own
  // unit folder; the non-root test uses this to reach /etc/systemd/system.
  TRun Qelvar(std::vector<std::string> pArguments, const std::string& pLanguage = "C",
              const std::string& pExecutable = QelvarExecutable(), bool pOwnUnitFolder = true) {
    // Under the usual locale rules LC_ALL and LC_MESSAGES take precedence over LANG, so they get
    // no value and pLanguage alone picks the language.
    const std::map<std::string, std::optional<std::string>> environment = {
        {"QELVAR_SYSTEMD_UNIT_DIR", pOwnUnitFolder ? std::optional(Units()) : std::nullopt},
        {"QELVAR_COMMON_APPDATA", fDir.File("app")},
        {"QELVAR_SYSLOG_SOCKET", fSystemLog.Path()},
        {"LANG", pLanguage},
        {"LC_ALL", std::nullopt},
        {"LC_MESSAGES", std::nullopt}};
    // The previous values, nullopt where a variable was unset, are kept so the test process's own
    // environment is restored once the child has inherited the changed one.
    std::map<std::string, std::optional<std::string>> saved;
    for (const auto& [name, value] : environment) {
      saved[name] = platform::GetEnvironmentVariable(name);
      platform::SetEnvironmentVariable(name, value);
    }
    const TRun run = RunProgram(pExecutable, std::move(pArguments));
    for (const auto& [name, value] : saved) platform::SetEnvironmentVariable(name, value);
    while (auto entry = fSystemLog.Receive(100ms)) fSystemLogEntries.push_back(*entry);
    return run;
  }

  std::string Units() const { return fDir.File("units"); }
  std::string UnitFile() const { return fDir.File("units/QelvarControl.service"); }
  std::string AppData() const { return fDir.File("app/ZEL Software/Qelvar"); }
  // Read anew at each call, so it holds the lines appended by every run of the test so far.
  std::string ServiceLog() const { return ReadFile(AppData() + "/Service.log"); }

  TempDir fDir;
  platform::TDatagramReceiver fSystemLog;
  std::vector<std::string> fSystemLogEntries;
};

TEST_F(InstallationTest, ContractInstallWritesTheUnitAndNoSettingsAndUninstallRemovesIt) {
  const TRun install = Qelvar({"/INSTALL", "/user=root", "/pass=secret"});
  EXPECT_EQ(install.exitCode, 0) << install.errors;
  EXPECT_EQ(install.output, "Service installed successfully\n");
  const std::string unit = ReadFile(UnitFile());
  // Each setting is searched with a newline on both sides, so it must match a whole line and not
  // just the start of a longer one.
  for (const std::string& line : std::vector<std::string>{"User=root", "Type=notify", "ExecStart=\"" + QelvarExecutable() + "\"",
                                  "Restart=on-failure", "RestartSec=10", "StartLimitIntervalSec=0",
                                  "ExecStopPost=-\"" + QelvarExecutable() + "\" --restart-limit=3/86400",
                                  "KillMode=mixed", "WantedBy=multi-user.target",
                                  "Description=Qelvar: runs and supervises the SpamAssassin daemon spamd"})
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << unit;
  for (const auto& entry : fs::recursive_directory_iterator(fDir.File("app")))
    EXPECT_NE(entry.path().extension(), ".config") << entry.path();  // no settings file written
  EXPECT_NE(ServiceLog().find("| INFO | The service has been installed."), std::string::npos) << ServiceLog();

  // A second install, in the "-" form and with no password, must leave the unit byte for byte as
  // the first one wrote it.
  const TRun again = Qelvar({"-install", "/user=root"});
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(ReadFile(UnitFile()), unit);

  const TRun uninstall = Qelvar({"/UNINSTALL"});
  EXPECT_EQ(uninstall.exitCode, 0) << uninstall.errors;
  EXPECT_EQ(uninstall.output, "Service uninstalled successfully\n");
  // Uninstall removes the unit file itself, not only its contents.
  EXPECT_FALSE(fs::exists(UnitFile()));
}

// What systemd runs after each stop of the unit, with a stand-in systemctl that tells the
// restarts it made.
TEST_F(InstallationTest, AfterTheFourthFailureTheStepAfterTheStopSaysSoOnceAndCancelsTheRestart) {
  FakeSystemctl systemctl;
  systemctl.Set("QelvarControl.service.state", "LoadState=loaded\nNRestarts=3\n");
  systemctl.Set("QelvarControl.service.stop.jobs", "412 QelvarControl.service stop running\n");
  // The failure record lives in the fake's runtime folder: failures=3 plus this stop's failure
  // gives 4, more than the 3 of "--restart-limit=3/86400", so the restart is cancelled.
  const std::string record = systemctl.RuntimeFolder() + "/QelvarControl.service.failures";
  // SERVICE_RESULT is not in the fixture's map, so it is set and cleared here around the one run
  // it belongs to.
  const auto afterStop = [&](const std::string& pResult) {
    platform::SetEnvironmentVariable("SERVICE_RESULT", pResult);
    const TRun run = Qelvar({"--restart-limit=3/86400"});
    platform::SetEnvironmentVariable("SERVICE_RESULT", std::nullopt);
    return run;
  };
  // Three failures, the last a moment ago on the clock every process shares.
  WriteFile(record, "failures=3\nlast-failure=" + std::to_string(platform::Clock().TickCount()) + "\n");

  const TRun failed = afterStop("signal");
  EXPECT_EQ(failed.exitCode, 0) << failed.errors;
  EXPECT_EQ(failed.output + failed.errors, "");
  const std::string line = "QelvarControl.service is not restarted after this failure (signal): it failed 4 times";
  // ASSERT, so the entry is indexed only when exactly one arrived; one entry shows the notice is
  // told once.
  ASSERT_EQ(fSystemLogEntries.size(), 1u);
  EXPECT_TRUE(fSystemLogEntries[0].starts_with("<27>")) << fSystemLogEntries[0];  // daemon.err
  EXPECT_NE(fSystemLogEntries[0].find(" Velmoor["), std::string::npos) << fSystemLogEntries[0];
  EXPECT_NE(fSystemLogEntries[0].find(line), std::string::npos) << fSystemLogEntries[0];
  EXPECT_NE(ServiceLog().find("| ERRR | " + line), std::string::npos) << ServiceLog();
  const auto calls = systemctl.Calls();
  // The cancellation is a non-blocking stop of the unit, looked for among all recorded calls
  // rather than at a fixed position.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "stop --no-block -- QelvarControl.service"), calls.end());
  EXPECT_NE(ReadFile(record).find("failures=4\n"), std::string::npos);

  // Every other stop is silent; a clean one ends the count.
  fSystemLogEntries.clear();
  // A stop with the result "success" prints nothing, logs nothing and deletes the failure record,
  // so the next failure counts from zero.
  const TRun clean = afterStop("success");
  EXPECT_EQ(clean.exitCode, 0);
  EXPECT_EQ(clean.output + clean.errors, "");
  EXPECT_TRUE(fSystemLogEntries.empty());
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(InstallationTest, TheHelpSaysTheServiceRunsAsRootAndOtherAccountsAreRefused) {
  const TRun help = Qelvar({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  // This wording must be absent, since any account but root is refused.
  EXPECT_EQ(help.output.find("the account of /user="), std::string::npos) << help.output;
  EXPECT_NE(help.output.find("any other account is refused"), std::string::npos) << help.output;
  EXPECT_NE(help.output.find("--restart-limit=RESTARTS/SECONDS"), std::string::npos) << help.output;
}

// Any account but root is refused, by the name given: that shows which switch was taken.
TEST_F(InstallationTest, TheAccountSwitchIsFoundInAnyFormKeepsItsValueAndTheLastOneWins) {
  // Cases in order of the argument list. For example, "/user=mail" then "/user=" installs because
  // the last switch wins, and an empty account means root with no User= line.
  const struct {
    std::vector<std::string> arguments;
    std::string userLine;  // in the unit
    std::string refused;   // the account named in the refusal
  } cases[] = {
      {{"/INSTALL", "/USER=Mail"}, "", "Mail"},
      {{"/INSTALL", "/User=first", "/user=Second"}, "", "Second"},
      {{"/INSTALL", "/user=mail", "/USER=root"}, "User=root\n", ""},
      {{"/INSTALL", "/user=mail", "/user="}, "", ""},  // empty: root, no User= line
      {{"-user=mail", "/INSTALL"}, "", "mail"},        // "-" as well as "/", as for every switch
      {{"-INSTALL", "-User=root"}, "User=root\n", ""},
      {{"/INSTALL"}, "", ""}};
  for (const auto& c : cases) {
    // The unit is removed before each case, so the existence checks below see only this case's
    // run.
    fs::remove(UnitFile());
    const TRun install = Qelvar(c.arguments);
    if (!c.refused.empty()) {
      EXPECT_EQ(install.exitCode, 1) << c.refused;
      EXPECT_NE(install.errors.find("The account \"" + c.refused + "\" given with \"/user=\" is refused"),
                std::string::npos)
          << install.errors;
      EXPECT_FALSE(fs::exists(UnitFile()));
      continue;
    }
    // A failed install ends the test here, because there is no unit to read.
    ASSERT_EQ(install.exitCode, 0) << install.errors;
    const std::string unit = ReadFile(UnitFile());
    if (c.userLine.empty())
      EXPECT_EQ(unit.find("User="), std::string::npos) << unit;
    else
      EXPECT_NE(unit.find("\n" + c.userLine), std::string::npos) << unit;
  }
}

TEST_F(InstallationTest, AnAccountOtherThanRootIsRefusedNamingWhatItWouldLack) {
  const TRun install = Qelvar({"/INSTALL", "/user=mail"});
  EXPECT_EQ(install.exitCode, 1);
  // The refusal text must name each thing the other account would lack, not just say that it was
  // refused.
  for (const char* part : {"The service could not be installed: The account \"mail\" given with \"/user=\" is refused: "
                           "the service runs as root.",
                           "data folder in /var/lib", "port 783", "lock in /run", "/etc/spamassassin",
                           "end other spamd processes", "\"debian-spamd\""})
    EXPECT_NE(install.errors.find(part), std::string::npos) << part << " in\n" << install.errors;
  // A refused install writes no unit but still logs the failure to "Service.log".
  EXPECT_FALSE(fs::exists(UnitFile()));
  EXPECT_NE(ServiceLog().find("| ERRR | The service could not be installed: The account \"mail\""), std::string::npos)
      << ServiceLog();
}

TEST_F(InstallationTest, AnAccountAUnitCannotCarryIsRefusedAndNothingIsWritten) {
  // Each name holds something a unit line could not carry as given: a percent sign, a quote, or a
  // newline followed by a further directive.
  for (const std::string account : {"ma%il", "mail\"", "mail\nExecStartPre=/bin/true"}) {
    const TRun install = Qelvar({"/INSTALL", "/user=" + account});
    EXPECT_EQ(install.exitCode, 1) << account;
    EXPECT_NE(install.errors.find("The service could not be installed: The account name given with \"/user=\""),
              std::string::npos)
        << install.errors;
    EXPECT_FALSE(fs::exists(UnitFile()));
    // With /SILENT the same refusal still exits with 1 but prints nothing at all.
    const TRun silent = Qelvar({"/INSTALL", "/SILENT", "/user=" + account});
    EXPECT_EQ(silent.exitCode, 1);
    EXPECT_EQ(silent.output + silent.errors, "");
  }
  EXPECT_NE(ServiceLog().find("| ERRR | The service could not be installed"), std::string::npos);
  // The unit folder must still be empty after all six runs, so no partial or temporary file was
  // left behind.
  EXPECT_TRUE(fs::is_empty(Units()));
}

TEST_F(InstallationTest, ThePasswordAppearsInNothingQelvarWrites) {
  FakeSystemctl systemctl;  // on PATH for the child: any call it makes is recorded
  std::vector<std::string> outputs;
  // The password is given in "/" and "-" forms and in both letter cases, on a successful install,
  // a refused install and a usage error.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"/INSTALL", "/user=root", "/pass=" + cSecret, "/DEBUGLOG"},
           {"/INSTALL", "/user=ma%il", "/PASS=" + cSecret, "-DEBUGMODE"},  // refused: the error path too
           {"-install", "-user=root", "-pass=" + cSecret, "-debuglog"},
           {"/UNINSTALL", "/pass=" + cSecret, "/DEBUGLOG"}}) {  // a usage error
    const TRun run = Qelvar(arguments);
    outputs.push_back(run.output + run.errors);
  }
  for (const auto& text : outputs) EXPECT_EQ(text.find(cSecret), std::string::npos) << text;
  for (const auto& entry : fSystemLogEntries) EXPECT_EQ(entry.find(cSecret), std::string::npos) << entry;
  // The system log did receive entries, so the search above was not made over nothing.
  EXPECT_FALSE(fSystemLogEntries.empty());
  bool traced = false;
  bool tracedDashForm = false;
  // Searches the temporary folder and the fake systemctl's state and unit folders, every regular
  // file in each.
  for (const fs::path& folder : {fs::path(fDir.Path()), fs::path(systemctl.StateFolder()), fs::path(systemctl.UnitFolder())})
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string content = ReadFile(entry.path());
      EXPECT_EQ(content.find(cSecret), std::string::npos) << entry.path();
      // The debug traces show the command line with the password as "***", and both the "/" and
      // the "-" spelling must appear masked.
      if (entry.path().filename().string().ends_with("-DebugLog.txt")) {
        traced = traced || content.find("/pass=***") != std::string::npos;
        tracedDashForm = tracedDashForm || content.find("-pass=***") != std::string::npos;
      }
    }
  EXPECT_TRUE(traced && tracedDashForm) << "the trace, which shows the command line, was not written";
}

// A command line that cannot be honoured as a whole is refused before anything is done.
TEST_F(InstallationTest, WhatCannotBeHonouredIsAUsageErrorAndChangesNothing) {
  // Each pair is a command line and the one line it must print on the error stream. The escape
  // byte of the unknown option comes out written as \x1b.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"/INSTALL", "/UNINSTALL"}, "qelvar: '/INSTALL' does not go with '/UNINSTALL' (see qelvar --help)\n"},
      {{"--status", "/INSTALL"}, "qelvar: '/INSTALL' does not go with '--status' (see qelvar --help)\n"},
      {{"/UNINSTALL", "-pass=" + cSecret}, "qelvar: '-pass=' goes with '/INSTALL' (see qelvar --help)\n"},
      {{"/SILENT", "--bad\x1b[31m"}, "qelvar: unknown option '--bad\\x1b[31m' (see qelvar --help)\n"},
  };
  for (const auto& [arguments, errors] : cases) {
    const TRun run = Qelvar(arguments);
    // Every usage error exits with 64, prints nothing on standard output and writes neither a unit
    // nor a system-log entry.
    EXPECT_EQ(run.exitCode, 64) << errors;
    EXPECT_EQ(run.errors, errors);
    EXPECT_EQ(run.output, "");
  }
  EXPECT_FALSE(fs::exists(UnitFile()));
  EXPECT_TRUE(fSystemLogEntries.empty());
}

TEST_F(InstallationTest, AGermanSystemGetsGermanTextsUnlessTheCatalogueIsStale) {
  // With LANG set to de_DE.UTF-8, the console text, the log line and the unit's Description all
  // come out in German.
  const TRun german = Qelvar({"/INSTALL"}, "de_DE.UTF-8");
  EXPECT_EQ(german.exitCode, 0);
  EXPECT_EQ(german.output, "Dienst erfolgreich installiert\n");
  EXPECT_NE(ServiceLog().find("Der Dienst wurde installiert."), std::string::npos) << ServiceLog();
  EXPECT_NE(ReadFile(UnitFile()).find("Description=Qelvar: betreibt und überwacht den SpamAssassin-Daemon spamd"),
            std::string::npos);

  // A copy of the program beside a catalogue left over from another version.
  const std::string program = fDir.File("bin/qelvar");
  fs::create_directories(fDir.File("bin"));
  fs::copy_file(QelvarExecutable(), program);
  // Starts from the German catalogue that sits beside the built program, named after it with
  // ".de".
  std::string catalogue = ReadFile(QelvarExecutable() + ".de");
  const std::string stamp = "X-Qelvar-Version: ";
  const auto at = catalogue.find(stamp);
  ASSERT_NE(at, std::string::npos);
  // Replaces the first character of the version stamp's value with a different digit: '9' becomes
  // '8' and anything else becomes '9'. The copy's catalogue then cannot match the program's
  // version.
  catalogue[at + stamp.size()] = catalogue[at + stamp.size()] == '9' ? '8' : '9';
  WriteFile(program + ".de", catalogue);
  // The copy beside the altered catalogue must fall back to the English text, even though German
  // is asked for.
  const TRun stale = Qelvar({"/UNINSTALL"}, "de_DE.UTF-8", program);
  EXPECT_EQ(stale.exitCode, 0);
  EXPECT_EQ(stale.output, "Service uninstalled successfully\n");
}

TEST_F(InstallationTest, WithoutRootTheSystemUnitFolderIsRefusedAndNothingIsWritten) {
  const std::string systemUnit = "/etc/systemd/system/QelvarControl.service";
  // Skipped unless the test runs as root with setpriv on the path and no installed unit, so a real
  // installation is never touched.
  if (!platform::RunningAsSuperuser() || platform::FindInSearchPath("setpriv").empty() || fs::exists(systemUnit))
    GTEST_SKIP() << "needs root, setpriv and no installed service";
  // setpriv drops to user and group 65534 and clears the groups before it runs qelvar.
  // pOwnUnitFolder false leaves the unit folder to the program's own choice.
  const TRun run = Qelvar({"--reuid=65534", "--regid=65534", "--clear-groups", QelvarExecutable(), "/INSTALL"}, "C",
                          platform::FindInSearchPath("setpriv"), false);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.errors.find("The service could not be installed: This needs root rights: the unit file is kept in "
                            "/etc/systemd/system."),
            std::string::npos)
      << run.errors;
  // The refusal comes before anything is written to the system unit folder.
  EXPECT_FALSE(fs::exists(systemUnit));
}

}  // namespace
}  // namespace qelvar::testing
