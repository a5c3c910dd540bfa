/*
 * Checks the Linux form of installing a TZELService: failure actions written into its systemd
 * unit, the after-install step, and the error logged once the unit is gone. Each test reads the
 * unit file and the entries the service sends to a datagram receiver named through
 * QELVAR_SYSLOG_SOCKET.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/FakeSystemctl.h"
#include "support/Application.h"
#include "platform/Environment.h"
#include "platform/System.h"
#include "platform/SystemLog.h"
#include "framework/Service.h"

namespace qelvar {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::WriteFile;

class InstallingService final : public TZELService {
 public:
  explicit InstallingService(const TCommandLine& pCommandLine) : TZELService("QelvarControl", pCommandLine) {}

 protected:
  void ServiceStart(bool& pStarted) override { pStarted = true; }
  void ServiceStop(bool& pStopped) override { pStopped = true; }
};

// A service made with "INSTALL" on the command line, an installed unit of its name and a system
// log of the test's own.
class ServiceBaseTest : public ::testing::Test {
 protected:
  // fSystemctl is declared before fSystemLog, so it is constructed first and can name the
  // receiver's path.
  ServiceBaseTest() : fSystemLog(fSystemctl.StateFolder() + "/syslog") {
    platform::SetEnvironmentVariable("QELVAR_SYSLOG_SOCKET", fSystemLog.Path());
    WriteFile(Unit(), "[Unit]\nDescription=Velmoor\n\n[Service]\nExecStart=/opt/q/qelvar\n");
    // The /INSTALL switch is what gives the service an action list; without it the list is null,
    // as the last test shows.
    fService = std::make_unique<InstallingService>(ParseCommandLine({"/INSTALL"}));
  }
  ~ServiceBaseTest() override {
    platform::SetEnvironmentVariable("QELVAR_SYSLOG_SOCKET", std::nullopt);
  }
  void SetUp() override {
    // The Windows form changes the service manager's own registration instead
    // (tests/service/ServiceControlManagerTest.cpp).
    if (platform::cWindows) GTEST_SKIP() << "systemd units are the Linux form of a service";
  }
  std::string Unit() const { return fSystemctl.UnitFolder() + "/QelvarControl.service"; }
  // No entry within 2 s gives an empty string, so the caller's find fails instead of blocking.
  std::string NextEntry() { return fSystemLog.Receive(2000ms).value_or(""); }

  testing::FakeSystemctl fSystemctl;
  platform::TDatagramReceiver fSystemLog;
  std::unique_ptr<InstallingService> fService;
};

TEST_F(ServiceBaseTest, FailureActionsAreAppliedToTheUnitAtMostTenOfThem) {
  // A zero count or a zero delay is refused and leaves the list empty.
  EXPECT_FALSE(fService->AddFailureActions(fatRestart, 0, 10000));
  EXPECT_FALSE(fService->AddFailureActions(fatRestart, 2, 0));
  EXPECT_TRUE(fService->FailureActions()->Items.empty());

  EXPECT_TRUE(fService->AddFailureActions(fatRestart, 2, 5000));
  // Two restarts, the count starting again after a day without a failure.
  EXPECT_NE(ReadFile(Unit()).find("ExecStopPost=-\"/opt/q/qelvar\" --restart-limit=2/86400\n"), std::string::npos);
  // The 5000 ms delay is written in seconds.
  EXPECT_NE(ReadFile(Unit()).find("RestartSec=5\n"), std::string::npos);
  EXPECT_TRUE(fService->SetFailureActionsResetPeriod(600));
  EXPECT_NE(ReadFile(Unit()).find("ExecStopPost=-\"/opt/q/qelvar\" --restart-limit=2/600\n"), std::string::npos);

  // This adds ten to the two already listed: twelve are kept, but only ten reach the unit, and the
  // warning is logged.
  EXPECT_TRUE(fService->AddFailureActions(fatRestart, 10, 5000));
  EXPECT_NE(NextEntry().find("Too many failure actions. Ignoring all beyond the 10th."), std::string::npos);
  EXPECT_NE(ReadFile(Unit()).find("--restart-limit=10/600\n"), std::string::npos);

  // Removing one leaves eleven, showing the list keeps what the unit dropped.
  EXPECT_TRUE(fService->RemoveLastFailureAction());
  EXPECT_EQ(fService->FailureActions()->Items.size(), 11u);
  // fatNone turns the unit's restarts off.
  EXPECT_TRUE(fService->SetFailureActions(fatNone, 1, 10000));
  EXPECT_NE(ReadFile(Unit()).find("Restart=no\n"), std::string::npos);
  EXPECT_TRUE(fService->RemoveAllFailureActions());
}

TEST_F(ServiceBaseTest, AfterInstallQuotesTheCommandAndReportsAUnitThatCannotBeChanged) {
  fService->AddFailureActions(fatRestart, 3, 10000);
  bool afterInstallation = false;
  fService->AfterInstallation = [&](TZELService&) { afterInstallation = true; };
  fService->DoAfterInstall();  // HandleAfterInstall, set by the constructor
  EXPECT_NE(ReadFile(Unit()).find("ExecStart=\"/opt/q/qelvar\"\n"), std::string::npos);
  EXPECT_TRUE(afterInstallation);

  // With the unit gone, the next change fails and the logged error quotes code 1060 and its
  // message.
  std::filesystem::remove(Unit());
  EXPECT_FALSE(fService->RemoveAllFailureActions());
  const std::string entry = NextEntry();
  EXPECT_NE(entry.find("Setting service restart option got error:1060\r\n\"The specified service does not exist as an "
                       "installed service.\""),
            std::string::npos)
      << entry;
}

// Without /INSTALL there is no action list, additions are refused and no after-install handler is
// set.
TEST(ServiceBase, WithoutTheInstallSwitchThereIsNoActionList) {
  InstallingService service(ParseCommandLine({}));
  EXPECT_EQ(service.FailureActions(), nullptr);
  EXPECT_FALSE(service.AddFailureActions(fatRestart, 1, 1000));
  EXPECT_FALSE(service.AfterInstall);
}

}  // namespace
}  // namespace qelvar
