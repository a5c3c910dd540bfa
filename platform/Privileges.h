#pragma once

#include <string>

namespace qelvar::platform {

// What a process that faces the network gives up before it reads from it.
struct TPrivilegeDrop {
  bool changed = false;  // the process gave something up
  // Whom the process now runs as: the account's name (Linux), or a note on what was taken
  // (Windows: the account stays, its rights go).
  std::string account;
};

// Gives up the rights of the account the process was started with, for good.
//
// Linux: when running as root, becomes pAccount (its user and its primary group), or pFallback
// when pAccount does not exist, with no supplementary groups; then forbids gaining rights again
// (no_new_privs) and confirms that neither user nor group ID can be set back to root. A process
// not running as root stays as it is (changed false). Throws ESystemError when an account has
// no entry, a step fails, or root remains: the caller must not go on then.
//
// Windows: a process cannot become another account without that account's password, so it keeps
// its account and gives up what makes it mighty: every privilege of its token is removed (for
// good; none can be enabled again) and its integrity level is lowered to Low, so that it cannot
// write to objects of the machine's ordinary (Medium) or higher levels. pAccount and pFallback
// are not used. Throws ESystemError when the token refuses a step.
//
// Call on the main thread before any other thread starts: on Linux the change applies to the
// calling thread and is carried to the others by the C library only for threads that exist.
TPrivilegeDrop DropPrivileges(const std::string& pAccount, const std::string& pFallback);

// Whether the process still has the rights DropPrivileges takes: on Linux any of its user or
// group IDs (real, effective, saved) is root's or it has supplementary groups while being root;
// on Windows its token holds any privilege besides the one to traverse folders.
bool HoldsElevatedRights();

}  // namespace qelvar::platform
