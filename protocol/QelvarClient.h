#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace qelvar {

// The `qelvar-client` command: one protocol command against a running daemon, the message
// read from `pIn`, the result written to `pOut`, a one-line message on `pErr` for any
// failure. `pArguments` excludes the program name. Returns the process exit code:
// 0 success (and ham for check), 1 spam for check, 64 bad usage, 69 no daemon did anything
// with the request (none of the list could be reached, or the daemon refused it with 69),
// 74 input/output failure, 75 time-out, 76 malformed or error answer (or the daemon's own code
// between 64 and 78). With a list, a request that changes nothing is also sent to the next
// daemon when the one asked has not begun its answer within the first-answer time-out
// (DeliverToList); otherwise a daemon that fails once it has taken the connection is never
// followed by another: the request may have reached it.
int RunQelvarClient(const std::vector<std::string>& pArguments, std::istream& pIn, std::ostream& pOut,
                    std::ostream& pErr);

}  // namespace qelvar
