/*
 * Checks for root rights and gives up root for a named account, then verifies that root cannot be
 * regained.
 */
#include "platform/Privileges.h"

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/posix/PosixError.h"

namespace qelvar::platform {
namespace {

struct TAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

// nullopt-like: false when there is no such account; throws when the user database fails.
bool LookUp(const std::string& pName, TAccount& pAccount) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  const int error = ::getpwnam_r(pName.c_str(), &entry, buffer.data(), buffer.size(), &found);
  // A missing account returns false, but a failing user database throws.
  if (error != 0) throw PosixError("look up account " + pName, error);
  if (found == nullptr) return false;
  pAccount = {entry.pw_uid, entry.pw_gid, pName};
  return true;
}

std::string CurrentAccountName() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return entry.pw_name;
  return std::to_string(::geteuid());
}

}  // namespace

bool HoldsElevatedRights() {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  // When the IDs cannot be read, the rights are assumed elevated.
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0) return true;
  return ruid == 0 || euid == 0 || suid == 0 || rgid == 0 || egid == 0 || sgid == 0;
}

TPrivilegeDrop DropPrivileges(const std::string& pAccount, const std::string& pFallback) {
  // Without root, nothing changes, and the current account's name is reported.
  if (::geteuid() != 0 && ::getuid() != 0) return {false, CurrentAccountName()};
  TAccount account;
  // The fallback account is tried only when the first is absent. A lookup failure throws from
  // LookUp.
  if (!LookUp(pAccount, account) && !LookUp(pFallback, account))
    throw ESystemError(ENOENT, "give up root", "neither account \"" + pAccount + "\" nor \"" + pFallback + "\" exists");
  if (account.uid == 0 || account.gid == 0)
    throw ESystemError(EPERM, "give up root", "account \"" + account.name + "\" is root's or in root's group");
  // Groups first: after the user ID has changed, the process may no longer change them.
  if (::setgroups(0, nullptr) != 0) throw PosixError("drop supplementary groups", errno);
  if (::setresgid(account.gid, account.gid, account.gid) != 0) throw PosixError("set group ID", errno);
  if (::setresuid(account.uid, account.uid, account.uid) != 0) throw PosixError("set user ID", errno);
  // After this, exec of a setuid program can no longer raise the rights again.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) throw PosixError("forbid new privileges", errno);
  // Confirmed, not assumed: root must be out of reach now.
  if (HoldsElevatedRights() || ::setuid(0) == 0 || ::setgid(0) == 0 || ::getgroups(0, nullptr) != 0)
    throw ESystemError(EPERM, "give up root", "root's rights remain after the change to \"" + account.name + "\"");
  return {true, account.name};
}

}  // namespace qelvar::platform
