// The service's own unit and installation knowledge, as the service framework's Linux form turns
// it into a unit and an installation.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "common/CapturingHandler.h"
#include "common/FakeSystemctl.h"
#include "messages/MessageManager.h"
#include "platform/Environment.h"
#include "service/QelvarControl.h"
#include "service/ServiceDefinition.h"
#include "service/ServiceTestSupport.h"
#include "support/StringUtils.h"

namespace qelvar::testing {
namespace {

// The service's definition under its names, without the rest of the service.
class DefinedService final : public IInstallableService {
 public:
  // Each accessor hands back the public field of the same role below, so a test changes what the
  // installation sees by assigning a field before calling Install().
  const std::string& Name() const override { return name; }
  const std::string& DisplayName() const override { return displayName; }
  const std::string& ServiceStartName() const override { return account; }
  const std::string& Password() const override { return password; }
  const TServiceDefinition& Definition() const override { return definition; }
  // Both install hooks are empty, so the test covers only what the framework itself does with the
  // definition and the names.
  void DoBeforeInstall() override {}
  void DoAfterInstall() override {}

  std::string name = kServiceName;
  std::string displayName = kServiceDisplayName;
  // Empty unless a test sets it; the whole-unit test sets "root", and the expected unit then
  // carries User=root.
  std::string account;
  std::string password;
  // Built from QelvarServiceDefinition(), the same source the packaged-unit test renders, so both
  // tests check one definition.
  TServiceDefinition definition = QelvarServiceDefinition();
};

// The installation of the service's definition with a stand-in systemctl, for a program in a
// folder with a blank.
class ServiceDefinitionTest : public ::testing::Test {
 protected:
  ServiceDefinitionTest() {
    // The program path contains a blank. That is why the expected ExecStart= and ExecStopPost=
    // lines quote it, and why "/opt/q 1" appears quoted in ReadWritePaths=.
    platform::SetModuleOverride(platform::TModuleOverride{true, "/opt/q 1/qelvar"});
    // Clearing before registering leaves fMessages as the only handler, so Contains() sees only
    // this test's messages.
    TMessageManager::Clear();
    TMessageManager::Enregister(fMessages);
  }
  ~ServiceDefinitionTest() override {
    // This undoes the constructor in reverse order, so later tests see neither this handler nor
    // the overridden module path.
    TMessageManager::Clear();
    platform::SetModuleOverride(std::nullopt);
  }
  int Install() {
    // The output is emptied so each Install() call's output can be searched on its own; fErrors is
    // not reset here.
    fOutput.str("");
    // The command line holds only /INSTALL. The tests treat a return of 0 as a successful
    // installation and print fErrors when it is not.
    TZELServiceApplication application(ParseCommandLine({"/INSTALL"}), fOutput, fErrors);
    return application.Run(fService, [] { return 1; });
  }
  std::string UnitFile() const { return fSystemctl.UnitFolder() + "/QelvarControl.service"; }

  FakeSystemctl fSystemctl;
  DefinedService fService;
  std::ostringstream fOutput;
  std::ostringstream fErrors;
  // The handler captures at level mlDebug and is shared with TMessageManager through the
  // registration in the constructor.
  std::shared_ptr<CapturingHandler> fMessages = std::make_shared<CapturingHandler>(mlDebug);
};

TEST_F(ServiceDefinitionTest, TheInstallationWritesTheServicesWholeUnit) {
  fService.account = "root";
  // The expected text below is the whole file, byte for byte. Any change to the definition's
  // settings, their order, their comments or their quoting must be mirrored here.
  ASSERT_EQ(Install(), 0) << fErrors.str();
  EXPECT_EQ(ReadFile(UnitFile()),
            "# Written by \"qelvar /INSTALL\"; \"qelvar /UNINSTALL\" removes it.\n"
            "\n"
            "[Unit]\n"
            "Description=Qelvar: runs and supervises the SpamAssassin daemon spamd\n"
            "Documentation=man:qelvar(8)\n"
            "# The start tests the internet connection and the rules update reaches out to the rules mirrors.\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "# The service runs spamd itself, on the same port, and ends every other spamd of the machine.\n"
            "Conflicts=spamd.service\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/q 1/qelvar\"\n"
            "User=root\n"
            "# The service stops its daemon and the update tool itself; whatever is left in the unit's\n"
            "# control group (a gpg-agent that left the tool's process group, say) gets SIGKILL.\n"
            "KillMode=mixed\n"
            "# The service reports to the system log itself; the daemon logs to \"SpamD.log\", and its copy of\n"
            "# every line on the inherited standard error does not belong in the journal.\n"
            "StandardOutput=null\n"
            "StandardError=null\n"
            "# Sandboxing, as far as the service's writes allow. The application-data folder (/var/lib) and\n"
            "# the profile folder (the account's home) lie in trees that stay writable; \"path.config\" is\n"
            "# written into the program folder, and sa-update keeps its keys in /etc/spamassassin. No\n"
            "# ProtectHome= (the profile folder), no UMask= (the daemon's workers read the rules that the\n"
            "# update tool writes).\n"
            "ProtectSystem=full\n"
            "ReadWritePaths=\"/opt/q 1\" -/etc/spamassassin\n"
            "PrivateTmp=yes\n"
            "PrivateDevices=yes\n"
            "ProtectHostname=yes\n"
            "ProtectClock=yes\n"
            "ProtectKernelTunables=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectControlGroups=yes\n"
            "RestrictNamespaces=yes\n"
            "RestrictRealtime=yes\n"
            "RestrictSUIDSGID=yes\n"
            "LockPersonality=yes\n"
            "NoNewPrivileges=yes\n"
            "MemoryDenyWriteExecute=yes\n"
            "SystemCallArchitectures=native\n"
            "SystemCallFilter=@system-service\n"
            "SystemCallErrorNumber=EPERM\n"
            "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
            "# Root's rights the daemon needs: the port below 1024, the switch to its workers' account, the\n"
            "# Bayes folder given to that account; and the service ends every daemon.\n"
            "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER CAP_FSETID CAP_KILL "
            "CAP_NET_BIND_SERVICE CAP_SETGID CAP_SETUID\n"
            "Restart=on-failure\n"
            "RestartSec=10\n"
            "ExecStopPost=-\"/opt/q 1/qelvar\" --restart-limit=3/86400\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST_F(ServiceDefinitionTest, TheDistributionsDaemonIsStoppedAndDisabledWithTheServicesNotice) {
  fSystemctl.Set("spamd.service.enabled", "enabled\n");
  ASSERT_EQ(Install(), 0) << fErrors.str();
  const auto calls = fSystemctl.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "disable --now -- spamd.service"), calls.end());
  const std::string notice = "The distribution's spamd.service has been stopped and disabled: this service runs spamd "
                             "itself, on the same port. Start it with \"systemctl start QelvarControl\".";
  EXPECT_NE(fOutput.str().find(notice), std::string::npos) << fOutput.str();
  EXPECT_TRUE(fMessages->Contains(notice));
}

// The unit of the Debian package and the unit of an installation from the build folder have the
// same settings but for the program's paths.
TEST(PackagedUnit, HasTheSettingsOfTheUnitTheInstallationWrites) {
  const std::string packaged = ReadFile(std::string(QELVAR_BINARY_DIR) + "/packaging/QelvarControl.service");
  const TServiceDefinition definition = QelvarServiceDefinition();
  // The unit is rendered with the packaged program path and the definition's own header. With
  // every comment line dropped, the two texts must therefore match line for line.
  const std::string installed =
      TSystemdUnits::UnitText(kServiceDisplayName, definition, "/usr/lib/qelvar/qelvar", "", definition.UnitHeader);
  const auto settings = [](const std::string& pUnit) {
    std::vector<std::string> lines;
    // Blank lines are kept, since they do not start with '#'. The layout of the sections must
    // therefore match as well as their keys and values.
    for (const std::string& line : SplitLines(pUnit))
      if (!line.starts_with('#')) lines.push_back(line);
    return lines;
  };
  EXPECT_EQ(settings(packaged), settings(installed));
  // The packaged file must open with its own header comment, which the settings comparison above
  // ignores.
  EXPECT_TRUE(packaged.starts_with("# The unit of the Debian package")) << packaged;
  // Its comment tells the restart rule of the failure actions.
  EXPECT_NE(packaged.find("Restarted 10 s after a failure, at most 3 times"), std::string::npos) << packaged;
}

}  // namespace
}  // namespace qelvar::testing
