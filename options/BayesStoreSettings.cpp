/*
 * Checks the Bayes-store settings of TQelvarOptions and turns them into the value of the daemon's
 * "bayes_sql_dsn" line. BayesStoreSettingsProblem is meant to run before BayesSqlDsn. It accepts a
 * server only when ParseRedisServer does, which refuses ";", line breaks and "#". So BayesSqlDsn
 * can copy the server text unchanged and has to escape only the password.
 */
#include "options/BayesStoreSettings.h"

#include <stdexcept>

#include "messages/MessageManager.h"
#include "support/HostAndPort.h"
#include "support/Translation.h"

namespace qelvar {
namespace {

// A character that would end the value early or split the line in the daemon's configuration.
bool BreaksTheLine(std::string_view pText) {
  // The view is built with an explicit length of 4 so that the NUL character is one of the
  // searched characters; a view of the plain literal would end at "\n".
  return pText.find_first_of(std::string_view(";\r\n\0", 4)) != std::string_view::npos;
}

// Puts a backslash before every "#", so "a#b" becomes "a\#b"; every other character passes
// unchanged, and an empty text stays empty.
std::string EscapeComment(std::string_view pText) {
  std::string escaped;
  for (const char c : pText) {
    if (c == '#') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::optional<TRedisServer> ParseRedisServer(std::string_view pText) {
  // A "#" is refused here rather than escaped, since BayesSqlDsn writes the server text into the
  // line as it is.
  if (pText.empty() || BreaksTheLine(pText) || pText.find('#') != std::string_view::npos) return std::nullopt;
  if (pText.front() == '/') {
    // A socket path with a blank or tab is refused; "/run/redis.sock" gives an empty host, port 0
    // and that path.
    if (pText.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    return TRedisServer{{}, 0, std::string(pText)};
  }
  try {
    // The port is required: no default, so a bare IPv6 address (its port cannot be told from
    // it) is refused as well.
    THostAndPort address = ParseHostAndPort(pText, 0);
    // With 0 as the default port, "redis" parses to port 0 and is refused, while "redis:6379"
    // gives host "redis" and port 6379.
    if (address.Port == 0) return std::nullopt;
    return TRedisServer{std::move(address.Host), address.Port, {}};
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

bool UsesSharedBayesStore(const TQelvarOptions& pOptions) { return !pOptions.BayesRedisServer.empty(); }

std::string BayesStoreSettingsProblem(const TQelvarOptions& pOptions) {
  if (!UsesSharedBayesStore(pOptions)) return {};
  const std::string file = pOptions.GetXMLFileName();
  if (!ParseRedisServer(pOptions.BayesRedisServer))
    return FormatMessage(Tr("The setting \"%s\" in \"%s\" is \"%s\", which is neither host:port, [IPv6 address]:port "
                            "nor the path of a local socket."),
                         TParams{"BayesRedisServer", file, pOptions.BayesRedisServer});
  // Checked only after the server parses, and the password only after this; the first failing
  // check is the only one reported.
  if (pOptions.BayesRedisDatabase < 0)
    return FormatMessage(Tr("The setting \"%s\" in \"%s\" is %d; a database number is 0 or more."),
                         TParams{"BayesRedisDatabase", file, pOptions.BayesRedisDatabase});
  if (BreaksTheLine(pOptions.BayesRedisPassword))
    return FormatMessage(Tr("The setting \"%s\" in \"%s\" holds a \";\" or a line break, which SpamAssassin's "
                            "\"bayes_sql_dsn\" line cannot carry; choose a password without them."),
                         TParams{"BayesRedisPassword", file});
  return {};
}

std::string BayesSqlDsn(const TQelvarOptions& pOptions) {
  std::string dsn = "server=" + pOptions.BayesRedisServer;
  if (!pOptions.BayesRedisPassword.empty()) dsn += ";password=" + EscapeComment(pOptions.BayesRedisPassword);
  dsn += ";database=" + std::to_string(pOptions.BayesRedisDatabase);
  return dsn;
}

}  // namespace qelvar
