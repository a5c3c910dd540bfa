#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "options/QelvarOptions.h"

namespace qelvar {

// Where the shared Bayes store listens: a TCP address ("host:port", "[IPv6]:port") or the path
// of a local socket (a text that starts with "/").
struct TRedisServer {
  std::string Host;        // empty for a local socket
  int Port = 0;
  std::string SocketPath;  // empty for a TCP address
};

// The server named by a "BayesRedisServer" setting; none when the text is no such address.
std::optional<TRedisServer> ParseRedisServer(std::string_view pText);

// Whether the settings ask for the shared Bayes store (a Redis server is set).
bool UsesSharedBayesStore(const TQelvarOptions& pOptions);

// Why the shared Bayes store's settings cannot be used, as a text for the administrator that
// never shows the password; empty when they can be used or no server is set.
std::string BayesStoreSettingsProblem(const TQelvarOptions& pOptions);

// The value of the daemon's "bayes_sql_dsn" line for usable settings: server, password (when
// one is set) and database, ";"-separated; a "#" is escaped, since the daemon's configuration
// reader takes an unescaped one for the start of a comment.
std::string BayesSqlDsn(const TQelvarOptions& pOptions);

}  // namespace qelvar
