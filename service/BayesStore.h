#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options/BayesStoreSettings.h"
#include "options/QelvarOptions.h"

// The shared Bayes store: the lines of "local.cf" that point the daemon at a Redis server, and
// the check that the server answers before each daemon start.
namespace qelvar {

// The end of each line of "local.cf" that the service writes for the shared Bayes store; lines
// without it are the administrator's and are never touched. SpamAssassin reads it as a comment.
inline constexpr std::string_view kOwnBayesStoreLineMarker = "# Qelvar: shared Bayes store, see Service.config";
// The service's lines for the shared Bayes store ("bayes_store_module", "bayes_sql_dsn"), each
// ending with the marker; none when no usable Redis server is set.
std::vector<std::string> BayesStoreLines(const TQelvarOptions& pOptions);
// The text of "local.cf" with the service's own lines replaced by pWanted (in their place, the
// rest appended), removed when pWanted is empty; every other byte stays, the byte-order mark
// and the line breaks included.
std::string WithBayesStoreLines(std::string_view pText, const std::vector<std::string>& pWanted);
// Asks the Redis server for a PING (after an AUTH when a password is given), each step within a
// short time limit. Empty when it answered PONG; else the reason, which never shows the password.
// Any thread.
std::string PingRedis(const TRedisServer& pServer, const std::string& pPassword);

class IMachineProbes;

// The service's lines of "local.cf": the Bayes path, and the shared Bayes store's lines with the
// check that its server answers. What cannot be written or reached is told once, with its
// return; the daemon starts either way.
//
// Owned by the controller; every call is made with the controller's guard held (the service's
// start, a daemon start). The probes must outlive the object.
class TBayesStore {
 public:
  explicit TBayesStore(IMachineProbes& pProbes) : fProbes(pProbes) {}

  // Puts the service's "bayes_path" line into "local.cf" (raises when the file cannot be
  // read), makes the file readable by the daemon's workers and gives them the Bayes folder. A
  // file that cannot be written is reported as an error that says where the daemon learns
  // meanwhile; each daemon start after that tries again (ApplyBeforeDaemonStart) and says when
  // it has succeeded.
  void SetBayesPath(const TQelvarOptions& pOptions);
  // Before every daemon start: writes the service's shared-Bayes-store lines into "local.cf"
  // (or takes them out), and asks the Redis server for a PING. Settings that cannot be used,
  // and a server that does not answer, are told once; a server that answers again is told too.
  void ApplyBeforeDaemonStart(const TQelvarOptions& pOptions);
  // Whether the shared store's server answered the PING of the last daemon start; nullopt while
  // no shared store is in use (or none was asked yet).
  std::optional<bool> Reachable() const { return fReachable; }

 private:
  IMachineProbes& fProbes;
  // What was last told: the settings' problem (empty: none), and that the server did not answer.
  std::string fProblem;
  bool fUnreachable = false;
  std::optional<bool> fReachable;
  // "local.cf" still lacks the service's "bayes_path" line: its write failed.
  bool fPathPending = false;
};

}  // namespace qelvar
