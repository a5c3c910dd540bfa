#include "options/BayesStoreSettings.h"

#include <charconv>

#include "messages/MessageManager.h"
#include "support/Translation.h"

namespace qelvar {
namespace {

std::optional<int> PortOf(std::string_view pText) {
  int port = 0;
  const auto [end, error] = std::from_chars(pText.data(), pText.data() + pText.size(), port);
  if (pText.empty() || error != std::errc() || end != pText.data() + pText.size() || port < 1 || port > 65535)
    return std::nullopt;
  return port;
}

// A character that would end the value early or split the line in the daemon's configuration.
bool BreaksTheLine(std::string_view pText) {
  return pText.find_first_of(std::string_view(";\r\n\0", 4)) != std::string_view::npos;
}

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
  if (pText.empty() || BreaksTheLine(pText) || pText.find_first_of(" \t#") != std::string_view::npos) return std::nullopt;
  if (pText.front() == '/') return TRedisServer{{}, 0, std::string(pText)};
  if (pText.front() == '[') {
    const auto close = pText.find(']');
    if (close == std::string_view::npos || close < 2 || pText.substr(close + 1, 1) != ":") return std::nullopt;
    const auto port = PortOf(pText.substr(close + 2));
    if (!port) return std::nullopt;
    return TRedisServer{std::string(pText.substr(1, close - 1)), *port, {}};
  }
  const auto colon = pText.rfind(':');
  // A bare IPv6 address cannot be told from its port: it must come in brackets.
  if (colon == std::string_view::npos || colon == 0 || pText.find(':') != colon) return std::nullopt;
  const auto port = PortOf(pText.substr(colon + 1));
  if (!port) return std::nullopt;
  return TRedisServer{std::string(pText.substr(0, colon)), *port, {}};
}

bool UsesSharedBayesStore(const TQelvarOptions& pOptions) { return !pOptions.BayesRedisServer.empty(); }

std::string BayesStoreSettingsProblem(const TQelvarOptions& pOptions) {
  if (!UsesSharedBayesStore(pOptions)) return {};
  const std::string file = pOptions.GetXMLFileName();
  if (!ParseRedisServer(pOptions.BayesRedisServer))
    return FormatMessage(Tr("The setting \"%s\" in \"%s\" is \"%s\", which is neither host:port, [IPv6 address]:port "
                            "nor the path of a local socket."),
                         TParams{"BayesRedisServer", file, pOptions.BayesRedisServer});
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
