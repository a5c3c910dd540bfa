// The network helpers of the service's pre-checks and the proxy it hands to the programs it
// starts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "common/MemoryRegistry.h"
#include "platform/Environment.h"
#include "platform/ProcStat.h"
#include "platform/Registry.h"
#include "platform/ServiceHost.h"
#include "platform/ThisProcess.h"
#include "platform/System.h"
#include "platform/TcpClient.h"
#include "common/CapturingHandler.h"
#include "service/ControlFixture.h"
#include "service/MachineProbes.h"
#include "service/NetworkChecks.h"

namespace qelvar {
namespace {

using namespace std::chrono_literals;
using testing::CountOf;

TEST(IsIPAddress, AcceptsIPv4AndIPv6TextsOnly) {
  const char* good[] = {
      "127.0.0.1", "0.0.0.0", "255.255.255.255", "010.001.000.255",  // leading zeros up to three digits
      " 192.0.2.7\t", "::1", "::", "2001:db8::8a2e:370:7334", "1:2:3:4:5:6:7:8", "::ffff:192.0.2.1",
      "fe80::1%eth0", "fe80::1.2.3.4%eth0.5", "\n::1 ",
  };
  const char* bad[] = {
      "", " ", "localhost", "256.1.1.1", "1.2.3", "1.2.3.4.5", "0001.2.3.4", "1.2.3.-4", "1.2.3.4x", "1. 2.3.4",
      "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::1", "::ffff:256.0.0.1", "fe80::g", ":", "%eth0", "1.2.3.4%eth0",
  };
  for (const char* text : good) EXPECT_TRUE(IsIPAddress(text)) << '"' << text << '"';
  for (const char* text : bad) EXPECT_FALSE(IsIPAddress(text)) << '"' << text << '"';
}

TEST(ProxyFromServerSetting, TakesTheHttpEntryOfAListAndAPlainValueAsItIs) {
  const std::pair<const char*, const char*> cases[] = {
      {"http=proxy.example:8080;https=secure.example:443", "proxy.example:8080"},
      {"ftp=files.example:21;HTTP=proxy.example:3128", "proxy.example:3128"},
      {"https=secure.example:443;ftp=files.example:21", ""},  // "=" but no http entry: no proxy
      {"http=proxy.example", ""},                             // no port
      {"proxy.example:8080", "proxy.example:8080"},
      {"", ""},
  };
  for (const auto& [setting, proxy] : cases) EXPECT_EQ(ProxyFromServerSetting(setting), proxy) << setting;
}

TEST(SystemProxy, IsOffOnLinux) {
  if (platform::cWindows) GTEST_SKIP() << "Windows keeps a proxy setting: see SystemProxy.IsReadFromTheInternetSettings";
  EXPECT_FALSE(IsSystemProxyEnabled());
  EXPECT_EQ(GetSystemProxyServer(), "");
}

constexpr const char* kInternetSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// "ProxyEnable" of the user's settings as a number; "ProxyServer" of the machine's settings, else
// the user's. Values of an unexpected type read as missing.
TEST(SystemProxy, IsReadFromTheInternetSettings) {
  using Root = platform::TRegistryRoot;
  using View = platform::TRegistryView;
  struct Case {
    const char* what;
    std::optional<std::uint32_t> enable;
    const char* enableText;  // "ProxyEnable" stored as text instead
    const char* machineServer;
    const char* userServer;
    bool enabled;
    const char* server;
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, nullptr, nullptr, nullptr, false, ""},
      {"enabled, user's list", 1, nullptr, nullptr, "http=proxy.example:8080;https=secure.example:443", true,
       "proxy.example:8080"},
      {"disabled", 0, nullptr, nullptr, "proxy.example:8080", false, "proxy.example:8080"},
      {"any number but 0 is on", 7, nullptr, nullptr, "", true, ""},
      {"the machine's server wins", 1, nullptr, "machine.example:3128", "user.example:8080", true,
       "machine.example:3128"},
      {"an empty machine value gives way", 1, nullptr, "", "user.example:8080", true, "user.example:8080"},
      {"a list without http", 1, nullptr, nullptr, "https=secure.example:443;ftp=files.example:21", true, ""},
      {"enable stored as text", std::nullopt, "1", nullptr, "proxy.example:8080", false, "proxy.example:8080"},
  };
  for (const Case& c : cases) {
    testing::MemoryRegistry registry;
    if (c.enable) registry.WriteInteger(Root::rrCurrentUser, View::rv64, kInternetSettings, "ProxyEnable", *c.enable);
    if (c.enableText) registry.WriteString(Root::rrCurrentUser, View::rv64, kInternetSettings, "ProxyEnable", c.enableText);
    if (c.machineServer)
      registry.WriteString(Root::rrLocalMachine, View::rv64, kInternetSettings, "ProxyServer", c.machineServer);
    if (c.userServer) registry.WriteString(Root::rrCurrentUser, View::rv64, kInternetSettings, "ProxyServer", c.userServer);
    EXPECT_EQ(IsSystemProxyEnabled(), c.enabled) << c.what;
    EXPECT_EQ(GetSystemProxyServer(), c.server) << c.what;
  }
}

TEST(CanConnectTcp, IsTrueForAListenerOnly) {
  platform::TTcpListener listener = platform::TTcpListener::ListenLoopback(0);
  const int port = listener.Port();
  EXPECT_TRUE(CanConnectTcp("127.0.0.1", port));
  EXPECT_TRUE(CanConnectTcp(" 127.0.0.1 ", port));
  EXPECT_TRUE(CanConnectTcp("localhost", port));
  EXPECT_FALSE(CanConnectTcp("127.0.0.1", platform::FindFreeLoopbackPort()));
  EXPECT_FALSE(CanConnectTcp("no-such-host.invalid", port));
  for (int outside : {-1, 65536, 1 << 20}) EXPECT_FALSE(CanConnectTcp("127.0.0.1", outside)) << outside;
}

// The look-ups of the internet test answered as a test says, one answer a test; the other probes
// are never asked here.
class TScriptedLookups final : public IMachineProbes {
 public:
  std::vector<TInternetCheck> answers;
  int asked = 0;
  TInternetCheck ResolveInternetNames(const std::function<bool()>&) override {
    return answers.at(static_cast<std::size_t>(asked++));
  }
  bool CpuBusyAfterPause(int, const TBusyLimits&) override { return false; }
  int ClientsWaitingOnPort(int) override { return 0; }
  std::string PingBayesStore(const TRedisServer&, const std::string&) override { return {}; }
  std::uint32_t TerminateProcess(TProcessId) override { return 0; }
};

// The network checks on their own: what each answer of the look-ups decides, and what is told.
class NetworkChecks : public ::testing::Test {
 protected:
  void SetUp() override { TMessageManager::Enregister(messages); }
  void TearDown() override { TMessageManager::Deregister(messages); }
  // The warnings and information told since the last call.
  std::string Told() {
    std::string told;
    const auto entries = messages->Entries();
    for (std::size_t i = fSeen; i < entries.size(); ++i)
      if (entries[i].level <= mlInformation) told += entries[i].message + "\n";
    fSeen = entries.size();
    return told;
  }

  std::shared_ptr<testing::CapturingHandler> messages = std::make_shared<testing::CapturingHandler>(mlDebug);
  TScriptedLookups lookups;
  bool stopping = false;
  std::optional<bool> handedOn;
  TNetworkChecks checks{lookups, [this] { return stopping; }, [this](bool pLocal) { handedOn = pLocal; }};

 private:
  std::size_t fSeen = 0;
};

TEST_F(NetworkChecks, ADecisionIsToldWhenItChangesAndATestGivenUpForTheStopKeepsTheLastOne) {
  const struct {
    TInternetCheck answer;
    bool localTestsOnly;
    const char* told;  // empty: nothing
  } steps[] = {
      {TInternetCheck::icUnreachable, true, "No internet connection available.\r\nSpamAssassin will use local tests only.\n"},
      {TInternetCheck::icUnreachable, true, ""},
      {TInternetCheck::icCancelled, true, ""},
      {TInternetCheck::icReachable, false,
       "The internet connection is available again. SpamAssassin will use its network tests again.\n"},
      {TInternetCheck::icCancelled, false, ""},
      {TInternetCheck::icTooSlow, true,
       "No internet connection available.\r\nSpamAssassin will use local tests only.\r\nThe name service did not "
       "answer within 3 seconds.\n"},
  };
  for (const auto& step : steps) lookups.answers.push_back(step.answer);
  for (const auto& step : steps) {
    checks.CheckBeforeRestart();
    EXPECT_EQ(checks.LocalTestsOnly(), step.localTestsOnly) << lookups.asked;
    EXPECT_EQ(handedOn, step.localTestsOnly) << lookups.asked;
    EXPECT_EQ(Told(), step.told) << lookups.asked;
  }
}

TEST_F(NetworkChecks, ADaemonStartAsksUnlessTheServicesStartOrARestartHasJustAsked) {
  lookups.answers.assign(4, TInternetCheck::icUnreachable);  // no Razor port test then
  checks.CheckAtServiceStart([] { return std::string(); });
  EXPECT_EQ(lookups.asked, 1);
  checks.CheckBeforeDaemonStart();  // the first daemon start
  EXPECT_EQ(lookups.asked, 1);
  checks.CheckBeforeDaemonStart();  // a later one
  EXPECT_EQ(lookups.asked, 2);
  checks.CheckBeforeRestart();
  checks.CheckBeforeDaemonStart();  // the restart's start
  EXPECT_EQ(lookups.asked, 3);
  EXPECT_EQ(CountOf(Told(), "No internet connection available."), 1);
}

// The proxy variable belongs to the whole test program: it is put back as it was.
class Proxy : public testing::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    platform::SetEnvironmentVariable("http_proxy", "");
  }
  void TearDown() override {
    platform::SetEnvironmentVariable("http_proxy", fSaved.value_or(""));
    ControlTest::TearDown();
  }

 private:
  std::optional<std::string> fSaved = platform::GetEnvironmentVariable("http_proxy");
};

// Windows only: the system's own registry (under Wine, Wine's), with the user's settings
// written as the Internet options would write them, and put back afterwards.
TEST_F(Proxy, TheSystemProxyOfTheRegistryIsHandedOnUnlessAProxyIsConfigured) {
  if (!platform::cWindows) GTEST_SKIP() << "only Windows keeps a system proxy";
  using Root = platform::TRegistryRoot;
  using View = platform::TRegistryView;
  auto& registry = platform::Registry();
  ASSERT_EQ(registry.ReadString(Root::rrLocalMachine, View::rv64, kInternetSettings, "ProxyServer").value_or(""), "")
      << "a machine-wide proxy of this system would win over the user's";
  const auto savedEnable = registry.ReadInteger(Root::rrCurrentUser, View::rv64, kInternetSettings, "ProxyEnable");
  const auto savedServer = registry.ReadString(Root::rrCurrentUser, View::rv64, kInternetSettings, "ProxyServer");
  struct Restore {
    std::function<void()> action;
    ~Restore() { action(); }
  } restore{[&] {
    if (savedEnable)
      registry.WriteInteger(Root::rrCurrentUser, View::rv64, kInternetSettings, "ProxyEnable", *savedEnable);
    else
      registry.DeleteValue(Root::rrCurrentUser, View::rv64, kInternetSettings, "ProxyEnable");
    if (savedServer)
      registry.WriteString(Root::rrCurrentUser, View::rv64, kInternetSettings, "ProxyServer", *savedServer);
    else
      registry.DeleteValue(Root::rrCurrentUser, View::rv64, kInternetSettings, "ProxyServer");
  }};
  registry.WriteInteger(Root::rrCurrentUser, View::rv64, kInternetSettings, "ProxyEnable", 1);
  registry.WriteString(Root::rrCurrentUser, View::rv64, kInternetSettings, "ProxyServer",
                       "http=proxy.example:8080;https=secure.example:443");

  control->ApplyProxySettings();
  EXPECT_EQ(platform::GetEnvironmentVariable("http_proxy"), "proxy.example:8080");

  folder.WriteServiceConfig({{"ProxyURL", "configured.example:3128"}});
  control->Options().Reload();
  control->ApplyProxySettings();
  EXPECT_EQ(platform::GetEnvironmentVariable("http_proxy"), "configured.example:3128");
}

TEST_F(Proxy, TheConfiguredProxyIsHandedOnAndKeptWhenTheSettingIsCleared) {
  folder.WriteServiceConfig({{"ProxyURL", "proxy.example:3128"}});
  control->ApplyProxySettings();
  EXPECT_EQ(platform::GetEnvironmentVariable("http_proxy"), "proxy.example:3128");  // no scheme added

  folder.WriteServiceConfig({{"ProxyURL", ""}});
  control->Options().Reload();
  ASSERT_EQ(control->Options().ProxyURL, "");
  control->ApplyProxySettings();
  EXPECT_EQ(platform::GetEnvironmentVariable("http_proxy"), "proxy.example:3128");
  EXPECT_THAT(All(), ::testing::HasSubstr("System has not set a proxy -> environment var \"http_proxy\" will not be set."));
}

// With DebugMode the log names the proxy in use, but never its password; the programs the
// service starts still get the whole proxy.
TEST_F(Proxy, TheLogNamesTheProxyWithoutItsPassword) {
  const std::string proxy = "http://mail:S3cr%40t@proxy.example:3128";
  folder.WriteServiceConfig({{"ProxyURL", proxy}, {"DebugMode", "True"}});
  ASSERT_TRUE(control->Start());
  EXPECT_EQ(platform::GetEnvironmentVariable("http_proxy"), proxy);
  EXPECT_THAT(folder.ServiceLog(), ::testing::HasSubstr("A proxy was specified: http://mail:***@proxy.example:3128"));
  EXPECT_THAT(folder.ServiceLog() + All(), ::testing::Not(::testing::HasSubstr("S3cr")));
}

// The internet test against the system's resolver, in a network and mount namespace of its own
// whose "/etc/resolv.conf" names a name server on loopback that takes every question and answers
// none, with the resolver's own waits at 30 s times 5 attempts a name. The test gives up long
// before the resolver would: answered at all, it shows that the time limit held (and that a stop
// cut the wait short), whatever the resolver does.
TEST(InternetCheck, ASilentNameServerCountsAsTooSlowAndAStopEndsTheWait) {
  if (platform::cWindows) GTEST_SKIP() << "namespaces are Linux's";
  if (platform::ProcessAccount(platform::CurrentProcessId()) != "root") GTEST_SKIP() << "namespaces need root";
  testing::TempDir dir;
  testing::WriteFile(dir.Path() / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
  const std::string asked = dir.File("asked"), listening = dir.File("listening");
  // The silent name server: perl, which the daemon needs anyway.
  const std::string server = "perl -MIO::Socket::INET -e '$s = IO::Socket::INET->new(LocalAddr => \"127.0.0.1:53\", "
                             "Proto => \"udp\") or die $!; open(F, \">" + listening +
                             "\"); close F; $s->recv($m, 512); open(F, \">" + asked + "\"); close F; sleep 600' &";
  const struct {
    std::string mode;
    std::string expected;
  } cases[] = {{"wait", "too slow"}, {"stop " + asked, "cancelled"}};
  for (const auto& c : cases) {
    std::filesystem::remove(asked);
    std::filesystem::remove(listening);
    const std::string script =
        "ip link set lo up && mount --bind '" + dir.File("resolv.conf") + "' /etc/resolv.conf && " + server +
        " for i in $(seq 100); do [ -e '" + listening + "' ] && break; sleep 0.1; done; exec '" +
        platform::ExecutablePath() + "' " + testing::kSlowResolverChild + " " + c.mode;
    const testing::TRun run =
        testing::RunProgram("/usr/bin/unshare", {"--mount", "--net", "--pid", "--fork", "sh", "-c", script}, 120s);
    EXPECT_EQ(run.output, c.expected + "\n") << c.mode << ": " << run.errors;
    EXPECT_TRUE(std::filesystem::exists(asked)) << c.mode;  // the resolver was asked, and never answered
  }
}

class LocalTests : public testing::ControlTest {
 protected:
  bool DaemonRunsLocalTestsOnly() {
    const auto arguments = control->GetSpamd().Options().ToArguments();
    return std::find(arguments.begin(), arguments.end(), "-L") != arguments.end();
  }
  std::string SavedDaemonSettings() const { return testing::ReadFile(folder.AppData() / "SpamD.config"); }
};

TEST_F(LocalTests, AreDecidedAtEveryDaemonStartAndNeverSavedAsTheAdministratorsChoice) {
  control->probes.internet = false;
  ASSERT_TRUE(control->Start());
  EXPECT_TRUE(DaemonRunsLocalTestsOnly());
  EXPECT_EQ(testing::CountOf(Messages(mlWarning), "No internet connection available.\r\nSpamAssassin will use local tests only."), 1);

  // The connection is back by the next restart: so are the network tests, and it is said.
  control->probes.internet = true;
  control->RestartSpamd();
  ASSERT_TRUE(folder.DaemonAnswers());
  EXPECT_FALSE(DaemonRunsLocalTestsOnly());
  EXPECT_THAT(Messages(mlInformation), ::testing::HasSubstr("The internet connection is available again."));

  control->probes.internet = false;
  control->RestartSpamd();
  EXPECT_TRUE(DaemonRunsLocalTestsOnly());
  EXPECT_EQ(testing::CountOf(Messages(mlWarning), "No internet connection available."), 2);

  control->Stop();  // writes the daemon's settings back and frees the daemon object
  EXPECT_THAT(SavedDaemonSettings(), ::testing::Not(::testing::HasSubstr("<Local>True</Local>")));
}

// A restart asks the network while the old daemon still answers: the port is dark only for the
// new daemon's own start, however long the name service takes.
TEST_F(LocalTests, AreDecidedBeforeARestartStopsTheOldDaemon) {
  control->probes.internet = true;
  control->DoWork();
  ASSERT_TRUE(folder.DaemonAnswers());
  std::vector<bool> answering;
  control->probes.onInternetCheck = [&] { answering.push_back(folder.DaemonAnswers()); };
  clock.Advance(61min);
  control->DoWork();  // the scheduled restart
  EXPECT_EQ(answering, std::vector<bool>{true});
  EXPECT_THAT(Messages(mlInformation), ::testing::HasSubstr("restart successful. It answered "));
  EXPECT_TRUE(folder.DaemonAnswers());
}

// A stop that comes while the service's start asks the network ends the start's waits there:
// no check of the Razor port follows, which would wait for the resolver and a connection.
TEST_F(LocalTests, AStopDuringTheStartsNetworkTestSkipsTheRazorPort) {
  control->probes.internet = true;
  control->probes.onInternetCheck = [] { platform::RequestServiceStop(); };
  control->Start();
  EXPECT_THAT(All(), ::testing::Not(::testing::HasSubstr("TCP port 2703")));
  EXPECT_TRUE(control->IsStopping());
}

TEST_F(LocalTests, AnAdministratorsOwnChoiceStaysAsSet) {
  folder.WriteSpamdConfig({{"Local", "True"}});
  control->probes.internet = false;
  ASSERT_TRUE(control->Start());
  control->probes.internet = true;
  control->RestartSpamd();
  EXPECT_TRUE(DaemonRunsLocalTestsOnly());
  control->Stop();
  EXPECT_THAT(SavedDaemonSettings(), ::testing::HasSubstr("<Local>True</Local>"));
}

}  // namespace
}  // namespace qelvar
