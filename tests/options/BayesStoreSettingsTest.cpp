// The settings of the shared Bayes store: which server texts are addresses, which settings are
// refused, the daemon's "bayes_sql_dsn" value, and that the password stays out of every text
// and out of reach of other accounts.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "OptionsTestSupport.h"
#include "options/BayesStoreSettings.h"
#include "options/ConfigCheck.h"
#include "platform/System.h"

namespace qelvar {
namespace {

using testing::OptionsFixture;
using testing::WriteFile;

TEST(BayesStoreSettings, ServerTextsAreTcpAddressesOrLocalSocketPaths) {
  struct TCase {
    const char* text;
    bool valid;
    std::string host;
    int port;
    std::string socket;
  };
  const TCase cases[] = {
      {"127.0.0.1:6379", true, "127.0.0.1", 6379, ""},
      {"redis.example:7000", true, "redis.example", 7000, ""},
      {"[::1]:6380", true, "::1", 6380, ""},
      {"[fe80::1%eth0]:1", true, "fe80::1%eth0", 1, ""},
      {"/run/redis/redis.sock", true, "", 0, "/run/redis/redis.sock"},
      {"127.0.0.1", false, "", 0, ""},          // no port
      {"::1:6379", false, "", 0, ""},           // IPv6 without brackets
      {"[::1]6379", false, "", 0, ""},
      {"[]:6379", false, "", 0, ""},
      {"host:0", false, "", 0, ""},
      {"host:65536", false, "", 0, ""},
      {"host:63x", false, "", 0, ""},
      {":6379", false, "", 0, ""},
      {"host:6379;password=x", false, "", 0, ""},  // would add a field to the daemon's line
      {"host:6379 # x", false, "", 0, ""},
      {"/run/a\nb", false, "", 0, ""},
      {"", false, "", 0, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto server = ParseRedisServer(c.text);
    ASSERT_EQ(server.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(server->Host, c.host);
    EXPECT_EQ(server->Port, c.port);
    EXPECT_EQ(server->SocketPath, c.socket);
  }
}

class BayesStoreOptions : public OptionsFixture {
 protected:
  TOptionsPtr<TQelvarOptions> Options(const std::string& pServer, std::int32_t pDatabase, const std::string& pPassword) {
    auto options = CreateServiceOptions();
    options->BayesRedisServer = pServer;
    options->BayesRedisDatabase = pDatabase;
    options->BayesRedisPassword = pPassword;
    return options;
  }
};

TEST_F(BayesStoreOptions, UsableSettingsGiveTheDaemonsLineAndOthersAreRefusedWithoutThePassword) {
  struct TCase {
    const char* name;
    std::string server;
    std::int32_t database;
    std::string password;
    std::string dsn;      // empty: refused
    std::string problem;  // a part of the refusal
  };
  const TCase cases[] = {
      {"no password", "127.0.0.1:6379", 0, "", "server=127.0.0.1:6379;database=0", ""},
      {"password", "[::1]:6380", 2, "pw=1 x", "server=[::1]:6380;password=pw=1 x;database=2", ""},
      {"a # is escaped", "/run/r.sock", 1, "a#b", "server=/run/r.sock;password=a\\#b;database=1", ""},
      {"; in the password", "127.0.0.1:6379", 0, "se;cret", "", "holds a \";\" or a line break"},
      {"line break in the password", "127.0.0.1:6379", 0, "se\ncret", "", "holds a \";\" or a line break"},
      {"negative database", "127.0.0.1:6379", -1, "secret", "", "a database number is 0 or more"},
      {"no address", "localhost", 0, "secret", "", "neither host:port"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = Options(c.server, c.database, c.password);
    const std::string problem = BayesStoreSettingsProblem(*options);
    if (c.dsn.empty()) {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
      EXPECT_EQ(problem.find(c.password), std::string::npos) << problem;
      continue;
    }
    EXPECT_EQ(problem, "");
    EXPECT_EQ(BayesSqlDsn(*options), c.dsn);
  }
  EXPECT_FALSE(UsesSharedBayesStore(*Options("", 0, "secret")));
  EXPECT_EQ(BayesStoreSettingsProblem(*Options("", -5, "se;cret")), "");  // no server: nothing to refuse
}

TEST_F(BayesStoreOptions, TheSettingsFileIsTheServicesAloneAndThePasswordAppearsInNoNotice) {
  // A file that others could read before it held a password is narrowed at the next save.
  WriteFile(ServiceConfig(), "<GlobalOptions><BayesRedisServer>127.0.0.1:6379</BayesRedisServer>"
                             "<BayesRedisDatabase>-3</BayesRedisDatabase>"
                             "<BayesRedisPassword>Pw-4711</BayesRedisPassword></GlobalOptions>");
  std::filesystem::permissions(ServiceConfig(), std::filesystem::perms(0644));
  {
    auto options = CreateServiceOptions();
    EXPECT_EQ(options->BayesRedisDatabase, 0);  // repaired at start, like every other number
    EXPECT_EQ(options->BayesRedisPassword, "Pw-4711");
    options->WriteOptionsIfIntended();
  }
  if (!platform::cWindows) {
    EXPECT_EQ(std::filesystem::status(ServiceConfig()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0600));
  }
  EXPECT_NE(testing::ReadFile(ServiceConfig()).find("<BayesRedisPassword>Pw-4711</BayesRedisPassword>"), std::string::npos);
  EXPECT_TRUE(fMessages->Contains("BayesRedisDatabase"));
  for (const auto& entry : fMessages->Entries()) EXPECT_EQ(entry.message.find("Pw-4711"), std::string::npos) << entry.message;
  for (const auto& entry : SystemLog()) EXPECT_EQ(entry.find("Pw-4711"), std::string::npos) << entry;
}

TEST_F(BayesStoreOptions, TheConfigurationCheckNamesARefusedPasswordWithoutShowingIt) {
  WriteFile(ServiceConfig(), "<GlobalOptions><BayesRedisServer>127.0.0.1:6379</BayesRedisServer>"
                             "<BayesRedisPassword>Top;Secret</BayesRedisPassword></GlobalOptions>");
  std::ostringstream out, err;
  EXPECT_EQ(RunConfigCheck(out, err), 1);
  SetCreateMissingAppDataFolders(true);
  EXPECT_NE(out.str().find("\"BayesRedisPassword\""), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("Top;Secret"), std::string::npos) << out.str();
  EXPECT_EQ(err.str().find("Top;Secret"), std::string::npos);
}

}  // namespace
}  // namespace qelvar
