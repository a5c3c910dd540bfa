// The shared Bayes store as the service sets it up before every daemon start: its own lines in
// "local.cf" (and nobody else's), the file kept from other accounts while it holds the
// password, and the PING of a real Redis server, told once when it fails and once when it
// answers again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "common/WaitUntil.h"
#include "platform/System.h"
#include "platform/TcpClient.h"
#include "service/ControlFixture.h"
#include "system/Process.h"

namespace qelvar {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::CountOf;
using testing::ReadFile;
using testing::WriteFileAndFolder;

// Each line the service writes ends in two spaces and this marker. The cases below show that lines
// carrying it are replaced or removed, while lines without it stay, even when they use the same
// keyword.
const std::string kMarker(kOwnBayesStoreLineMarker);
const std::string kModule = "bayes_store_module Mail::SpamAssassin::BayesStore::Redis  " + kMarker;
// The test further down expects a '#' in the password to arrive in this line escaped as "\#".
std::string Dsn(const std::string& pValue) { return "bayes_sql_dsn " + pValue + "  " + kMarker; }

// A redis-server of the test's own on a free loopback port and a socket in its own folder,
// ended by its process when the object goes.
class RedisServer {
 public:
  // The port is picked when the object is made, so Address() can be handed out before Start(). The
  // daemon-start test relies on this to point at a server that is not there yet.
  explicit RedisServer(std::string pPassword) : fPassword(std::move(pPassword)), fPort(platform::FindFreeLoopbackPort()) {}
  ~RedisServer() { Stop(); }
  // Tests that need a real server skip when this is false: always on Windows, elsewhere whenever
  // the binary is absent.
  static bool Installed() { return !platform::cWindows && fs::exists("/usr/bin/redis-server"); }

  void Start() {
    // The server keeps nothing on disk ("--save" empty, no append-only file), and its socket, log
    // and working folder all lie inside the object's temporary folder.
    std::vector<std::string> arguments = {"--port", std::to_string(fPort), "--bind", "127.0.0.1",
                                          "--unixsocket", Socket(), "--unixsocketperm", "700", "--save", "",
                                          "--appendonly", "no", "--dir", fDir.Path().string(),
                                          "--logfile", (fDir.Path() / "redis.log").string()};
    // Without a password no "--requirepass" is passed, so such a server lets any client in.
    if (!fPassword.empty()) arguments.insert(arguments.end(), {"--requirepass", fPassword});
    fProcess = std::make_unique<TProcess>("/usr/bin/redis-server", "");
    fProcess->SetArgumentList(arguments);
    ASSERT_TRUE(fProcess->Start());
    // Start returns only once a ping over TCP with the same password answers, which PingRedis
    // reports as an empty string.
    ASSERT_TRUE(testing::WaitUntil([&] { return PingRedis(TRedisServer{"127.0.0.1", fPort, {}}, fPassword).empty(); }));
  }
  void Stop() {
    // After the first call fProcess is null, so the destructor's call after a test's own Stop()
    // does nothing.
    if (fProcess) fProcess->Terminate();
    fProcess.reset();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(fPort); }
  std::string Socket() const { return (fDir.Path() / "redis.sock").string(); }

 private:
  testing::TempDir fDir;
  std::string fPassword;
  int fPort;
  std::unique_ptr<TProcess> fProcess;
};

TEST(BayesStoreLines, OnlyTheServicesLinesChangeAndEveryOtherByteStays) {
  const std::vector<std::string> wanted = {kModule, Dsn("server=127.0.0.1:6379;database=0")};
  const std::string admin = "bayes_store_module Mail::SpamAssassin::BayesStore::SQL\n";
  struct TCase {
    const char* name;
    std::string before;
    std::vector<std::string> wanted;
    std::string after;
  };
  // Added lines take the file's own line ending and go after a line break that is added if
  // missing. The leading mark bytes stay. Marked lines are rewritten where they stand, each
  // keeping its own ending. An empty list drops them together with their line breaks.
  const TCase cases[] = {
      {"appended", "required_score 5\n", wanted, "required_score 5\n" + wanted[0] + "\n" + wanted[1] + "\n"},
      {"empty file", "", wanted, wanted[0] + "\n" + wanted[1] + "\n"},
      {"no final line break", "a", wanted, "a\n" + wanted[0] + "\n" + wanted[1] + "\n"},
      {"CR LF and mark", "\xEF\xBB\xBF" "a\r\n", wanted, "\xEF\xBB\xBF" "a\r\n" + wanted[0] + "\r\n" + wanted[1] + "\r\n"},
      {"replaced in place", "a\n" + kModule + "\n" + Dsn("server=/old;database=1") + "\r\nb", wanted,
       "a\n" + wanted[0] + "\n" + wanted[1] + "\r\nb"},
      {"removed", "a\n" + kModule + "\nb\n" + Dsn("server=/old;database=1"), {}, "a\nb\n"},
      {"the administrator's own lines stay", admin + "bayes_sql_dsn x  # mine\n", {},
       admin + "bayes_sql_dsn x  # mine\n"},
      {"nothing to do", "a\r\nb", {}, "a\r\nb"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithBayesStoreLines(c.before, c.wanted), c.after);
    // Feeding the result back in must change nothing, as happens when the same settings are
    // applied again.
    EXPECT_EQ(WithBayesStoreLines(c.after, c.wanted), c.after);  // the next start
  }
}

class BayesStore : public testing::ControlTest {
 protected:
  fs::path LocalCf() const { return folder.AppData() / "sa-config" / "local.cf"; }
  void Set(const std::string& pServer, const std::string& pPassword, std::int32_t pDatabase = 0) {
    TQelvarOptions& options = control->GetOptions();
    options.BayesRedisServer = pServer;
    options.BayesRedisPassword = pPassword;
    options.BayesRedisDatabase = pDatabase;
  }
  // The type bits are masked off, so only permission bits are compared.
  fs::perms Mode() const { return fs::status(LocalCf()).permissions() & fs::perms::all; }
};

TEST_F(BayesStore, TheLinesComeAndGoWithTheSettingAndTheFileIsKeptFromOthersWhileItHoldsThePassword) {
  WriteFileAndFolder(LocalCf(), "required_score 5\n");
  // The file starts readable by everyone, so the check below shows the apply narrowing it once the
  // password is in it.
  fs::permissions(LocalCf(), fs::perms(0644));
  Set("127.0.0.1:1", "S3cret#1", 4);
  control->ApplyBayesStore();
  EXPECT_EQ(ReadFile(LocalCf()),
            "required_score 5\n" + kModule + "\n" + Dsn("server=127.0.0.1:1;password=S3cret\\#1;database=4") + "\n");
  if (!platform::cWindows) {
    EXPECT_EQ(Mode() & fs::perms(0037), fs::perms::none);  // 0600, or 0640 for the workers' group
  }
  // The modification time, not the content, shows whether the file was written again.
  const auto written = fs::last_write_time(LocalCf());
  control->ApplyBayesStore();  // the next restart
  EXPECT_EQ(fs::last_write_time(LocalCf()), written) << "written although nothing changed";

  // The lines go as soon as the server is empty, even though a password is still set.
  Set("", "S3cret#1");
  control->ApplyBayesStore();
  EXPECT_EQ(ReadFile(LocalCf()), "required_score 5\n");
  for (const auto& entry : messages->Entries()) EXPECT_THAT(entry.message, Not(HasSubstr("S3cret")));

  // Without a server, a daemon restart after "local.cf" went away goes on as it always did.
  fs::remove(LocalCf());
  // Only the messages that this apply adds are checked against mlWarning.
  const std::size_t told = messages->Entries().size();
  control->ApplyBayesStore();
  const auto entries = messages->Entries();
  for (std::size_t index = told; index < entries.size(); ++index) EXPECT_GT(entries[index].level, mlWarning) << entries[index].message;
}

TEST_F(BayesStore, RefusedSettingsAreToldOnceWithoutThePasswordAndLeaveTheBayesFilesInUse) {
  WriteFileAndFolder(LocalCf(), "required_score 5\n" + kModule + "\n");
  // A password holding ';', the dsn's field separator, is refused.
  Set("127.0.0.1:6379", "Pass;word");
  control->ApplyBayesStore();
  // The second apply stands for a restart; the error must still be counted only once.
  control->ApplyBayesStore();
  // The marked line already in the file is removed as well, so nothing points the daemon at the
  // shared store.
  EXPECT_EQ(ReadFile(LocalCf()), "required_score 5\n");
  EXPECT_EQ(CountOf(Messages(mlError), "\"BayesRedisPassword\""), 1) << All();
  EXPECT_THAT(Messages(mlError), HasSubstr("keeps its Bayes data in local files"));
  EXPECT_THAT(All(), Not(HasSubstr("Pass;word")));
}

TEST_F(BayesStore, AServerThatDoesNotAnswerIsToldOnceTheDaemonStartsAnywayAndItsReturnIsTold) {
  if (!RedisServer::Installed()) GTEST_SKIP() << "redis-server is not installed";
  // Created but not started: the first daemon start finds nobody at this address.
  RedisServer redis("Pw-77");
  Set(redis.Address(), "Pw-77");
  ASSERT_TRUE(control->Start());  // the first daemon start asks the server, which is not there
  EXPECT_EQ(folder.DaemonStarts(), 1);
  control->ApplyBayesStore();  // the next restart
  // Both the first start and the restart found the server silent, yet only one warning is counted.
  EXPECT_EQ(CountOf(Messages(mlWarning), "of the shared Bayes store does not answer"), 1) << All();
  // The page and the metrics tell the same, as of the last daemon start.
  EXPECT_EQ(control->DashboardSnapshot().supervision.redisReachable, std::optional<bool>(false));
  redis.Start();
  control->ApplyBayesStore();
  // Two applies while the server answers, and one message.
  control->ApplyBayesStore();
  EXPECT_EQ(CountOf(Messages(mlInformation), "of the shared Bayes store answers again"), 1) << All();
  EXPECT_EQ(control->DashboardSnapshot().supervision.redisReachable, std::optional<bool>(true));
  redis.Stop();
  // After an answer, a new silence is warned about again, giving a second warning in total.
  control->ApplyBayesStore();
  EXPECT_EQ(CountOf(Messages(mlWarning), "of the shared Bayes store does not answer"), 2) << All();
  EXPECT_THAT(All(), Not(HasSubstr("Pw-77")));
  // Without a shared store there is nothing to reach.
  Set("", "");
  control->ApplyBayesStore();
  // With no server set, reachability is unknown (nullopt) rather than false.
  EXPECT_EQ(control->DashboardSnapshot().supervision.redisReachable, std::nullopt);
}

TEST(RedisPing, ThePingGoesOverTcpOrALocalSocketWithThePasswordAndNeverShowsIt) {
  if (!RedisServer::Installed()) GTEST_SKIP() << "redis-server is not installed";
  RedisServer redis("Right-Pw");
  redis.Start();
  // One form is parsed from "host:port", the other from a socket path.
  const std::optional<TRedisServer> tcp = ParseRedisServer(redis.Address());
  const std::optional<TRedisServer> local = ParseRedisServer(redis.Socket());
  ASSERT_TRUE(tcp && local);
  struct TCase {
    const char* name;
    TRedisServer server;
    std::string password;
    std::string failure;  // empty: it answers
  };
  const TCase cases[] = {
      {"tcp", *tcp, "Right-Pw", ""},
      {"local socket", *local, "Right-Pw", ""},
      {"wrong password", *tcp, "Wrong-Pw", "the server refused the password"},
      {"no password", *local, "", "the server asks for a password"},
      {"nobody there", TRedisServer{"127.0.0.1", platform::FindFreeLoopbackPort(), {}}, "Right-Pw", "Cannot connect"},
      {"no socket", TRedisServer{{}, 0, redis.Socket() + ".gone"}, "Right-Pw", "Cannot connect"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failure = PingRedis(c.server, c.password);
    if (c.failure.empty()) EXPECT_EQ(failure, "");
    else EXPECT_THAT(failure, HasSubstr(c.failure));
    // "-Pw" is part of both the right and the wrong password, so neither may appear in any failure
    // text.
    EXPECT_THAT(failure, Not(HasSubstr("-Pw")));
  }
}

}  // namespace
}  // namespace qelvar
