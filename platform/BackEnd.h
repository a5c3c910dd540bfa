#pragma once

#include <string>

// What each back end (platform/posix/, platform/win32/) tells the files of platform/ that hold
// the logic both systems share. Not for use outside platform/.
namespace qelvar::platform::backend {

// The effective user's home folder as the system knows it; empty when unknown.
std::string HomeFolder();
// Whether systemd is the system's service manager (never on Windows).
bool SystemdBooted();

}  // namespace qelvar::platform::backend
