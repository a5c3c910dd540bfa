#pragma once

#include <string>

namespace qelvar::testing {

// The test program re-run as a tiny, exact child: "<test binary> --helper=<mode> args...".
// Modes: args (prints each argument in brackets), exit N, sleep, flood N (N bytes to standard
// error, then to standard output), pwd, stdin (prints how many bytes it could read), fds
// (prints its open descriptors), hang-output (keeps standard output open and never ends),
// spin (keeps one processor busy for 20 s), spawn-spinner (starts a spinning child, then sleeps),
// spawn-sleeper FILE (starts a sleeping child that keeps its output, writes the child's ID to
// FILE, then sleeps), session (Linux: prints its process group and session IDs).
std::string HelperPath();
// The argument text that starts the helper in `mode`.
std::string HelperArguments(const std::string& mode);

}  // namespace qelvar::testing
