/*
 * Appends text to files (creating missing folders), deletes files by raising permissions step by
 * step, moves or copies files, and hands files over to accounts by owner and mode. Most functions
 * report failure as an errno-like int, a bool or an outcome value. Only a failed write in
 * AppendToFile throws, as std::system_error. Descriptors are held in TUniqueFd. The ownership
 * functions open through OpenNoFollow and change the file through that descriptor, so a name
 * swapped for a link is refused.
 */
#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/posix/PosixError.h"
#include "platform/posix/UniqueFd.h"

namespace qelvar::platform {
namespace {

// Retries while the open is interrupted. On failure it returns -1 and leaves errno set, and
// AppendToFile reads that errno to decide whether to create the folder.
int OpenForAppend(const std::string& path) {
  int descriptor;
  do {
    // Non-blocking open: a named pipe without a reader must not hang the writer of a message.
    descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

// Writes every byte of both parts, in one system call when the kernel takes them at once.
void WriteAll(int descriptor, std::string_view first, std::string_view second, const std::string& path) {
  // A partial write leaves the rest in the views, and the loop sends it again.
  while (!first.empty() || !second.empty()) {
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
    // Once the first part is used up, only the second iovec is passed, so no empty entry is handed
    // to the kernel.
    ssize_t written = ::writev(descriptor, first.empty() ? parts + 1 : parts, first.empty() ? 1 : 2);
    if (written < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      throw PosixError<std::system_error>("Writing to \"" + path + "\" failed", error);
    }
    // The count is split across the parts: with 5 bytes left in first and 7 written, fromFirst is
    // 5, first empties and second loses 2.
    auto done = static_cast<size_t>(written);
    const size_t fromFirst = std::min(done, first.size());
    first.remove_prefix(fromFirst);
    second.remove_prefix(done - fromFirst);
  }
}

// A file that is already gone counts as removed. pError is set only when the result is false.
bool RemoveFile(const std::string& path, int& error) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  error = errno;
  return false;
}

// Keeps the permission bits, including setuid, setgid and sticky, and adds owner write. A link is
// skipped because chmod would change its target. Failures are ignored, since the following unlink
// reports them.
void AddOwnerWrite(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) ::chmod(path.c_str(), (info.st_mode & 07777) | S_IWUSR);
}

}  // namespace

// Creates the parent folders only when the first open fails with ENOENT, then opens once more.
TAppendOutcome AppendToFile(const std::string& pPath, std::string_view pText, std::string_view pPrefixWhenEmpty) {
  TUniqueFd file(OpenForAppend(pPath));
  if (!file.Valid() && errno == ENOENT) {
    // Only the first line into a new folder pays for creating it.
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(pPath).parent_path(), error);
    if (error) return TAppendOutcome::aoNoFolder;
    file.Reset(OpenForAppend(pPath));
  }
  if (!file.Valid()) return TAppendOutcome::aoNotOpened;
  const int descriptor = file.Get();

  struct stat info {};
  if (::fstat(descriptor, &info) != 0) return TAppendOutcome::aoNotOpened;
  // Only regular files, named pipes and character devices are written to. Anything else, such as a
  // folder or socket, counts as not opened.
  if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode) && !S_ISCHR(info.st_mode)) return TAppendOutcome::aoNotOpened;
  // A pipe or terminal someone chose as log takes the whole line, however slowly it reads.
  if (!S_ISREG(info.st_mode)) ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
  // pPrefixWhenEmpty goes only into a regular file that is empty when checked. A pipe or device
  // never gets it.
  const bool empty = S_ISREG(info.st_mode) && info.st_size == 0;
  WriteAll(descriptor, empty ? pPrefixWhenEmpty : std::string_view(), pText, pPath);
  return TAppendOutcome::aoWritten;
}

// Escalates in three steps, each followed by another unlink: a plain unlink, then adding owner
// write, then (as root only) taking ownership of the file.
bool ForceDeleteFile(const std::string& pPath) {
  int error = 0;
  if (RemoveFile(pPath, error)) return true;
  // Any other failure, such as a folder path, ends the attempt at once.
  if (error != EACCES && error != EPERM) return false;

  AddOwnerWrite(pPath);
  if (RemoveFile(pPath, error)) return true;
  if (::geteuid() != 0) return false;

  // Only the file is taken over; its folder and its other files are left as they are.
  if (::lchown(pPath.c_str(), ::geteuid(), ::getegid()) != 0) return false;
  AddOwnerWrite(pPath);
  return RemoveFile(pPath, error);
}

// Follows links. Returns -1 when stat fails, for example for a missing path.
std::int64_t FileSize(const std::string& pPath) {
  struct stat info {};
  if (::stat(pPath.c_str(), &info) != 0) return -1;
  return static_cast<std::int64_t>(info.st_size);
}

}  // namespace qelvar::platform

namespace qelvar::platform {

// Returns 0 on success, else an errno-like code. RENAME_NOREPLACE makes an existing target fail
// with EEXIST rather than be replaced.
int MoveFileNoReplace(const std::string& pSource, const std::string& pTarget) {
  if (::renameat2(AT_FDCWD, pSource.c_str(), AT_FDCWD, pTarget.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int error = errno;
  if (error != EXDEV) return error;
  // Another file system: copy without replacing, then remove the source.
  std::error_code failure;
  if (std::filesystem::exists(pTarget, failure)) return EEXIST;
  // copy_options::none makes copy_file report an error when the target already exists.
  std::filesystem::copy_file(pSource, pTarget, std::filesystem::copy_options::none, failure);
  if (failure) return failure.value();
  // When the source cannot be removed, the copy is removed so that the file does not stay in both
  // places.
  if (!std::filesystem::remove(pSource, failure)) {
    std::filesystem::remove(pTarget, failure);
    return failure ? failure.value() : EIO;
  }
  return 0;
}

std::string ExpandShortNames(const std::string& pPath) { return pPath; }

std::string ShortPathName(const std::string& pPath) { return pPath; }

// Returns 0 on success, since a default error_code holds 0; otherwise it returns the copy's error
// value.
int CopyFileReplacing(const std::string& pSource, const std::string& pTarget) {
  std::error_code failure;
  std::filesystem::copy_file(pSource, pTarget, std::filesystem::copy_options::overwrite_existing, failure);
  return failure.value();
}

namespace {

// User ID and primary group from the password database.
struct TAccountIds {
  uid_t user;
  gid_t group;
};

// The account's user and primary group; errno-like code when there is none.
int LookUpAccount(const std::string& pAccount, TAccountIds& pIds) {
  passwd entry{};
  passwd* found = nullptr;
  // An entry larger than this buffer makes getpwnam_r fail, and its code is returned.
  std::string buffer(16384, '\0');
  const int error = ::getpwnam_r(pAccount.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (error != 0) return error;
  if (found == nullptr) return ENOENT;
  pIds = {found->pw_uid, found->pw_gid};
  return 0;
}

// O_NOFOLLOW makes a link as the last part fail with ELOOP. O_NONBLOCK keeps the open of a named
// pipe from waiting for a writer.
int OpenNoFollow(int pFolder, const char* pPath, int pFlags) {
  int descriptor;
  do {
    descriptor = ::openat(pFolder, pPath, pFlags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

// Changes are made through descriptors opened without following links, so a file swapped for
// a link meanwhile is never what gets a new owner.
int GiveFileToAccount(int pFolder, const char* pName, const TAccountIds& pIds) {
  // The cheap lstat-like check skips most files. The same checks are repeated on the opened
  // descriptor, because the name may have changed between them. A file that vanished, or turned
  // into a link, is skipped as success, not reported as an error.
  struct stat info {};
  if (::fstatat(pFolder, pName, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISREG(info.st_mode) || info.st_uid == pIds.user) return 0;
  const TUniqueFd file(OpenNoFollow(pFolder, pName, O_RDONLY));
  if (!file.Valid()) return errno == ENOENT || errno == ELOOP ? 0 : errno;
  if (::fstat(file.Get(), &info) != 0) return errno;
  if (!S_ISREG(info.st_mode) || info.st_uid == pIds.user) return 0;
  if (::fchown(file.Get(), pIds.user, pIds.group) != 0) return errno;
  if (::fchmod(file.Get(), 0600) != 0) return errno;
  return 0;
}

}  // namespace

// An empty name is refused without a lookup.
bool AccountExists(const std::string& pAccount) {
  TAccountIds ids{};
  return !pAccount.empty() && LookUpAccount(pAccount, ids) == 0;
}

// Does nothing and returns 0 unless running as root. It changes the folder and its direct regular
// files only, without descending into subfolders.
int GiveFolderToAccount(const std::string& pFolder, const std::string& pAccount) {
  if (::geteuid() != 0) return 0;
  TAccountIds ids{};
  if (const int error = LookUpAccount(pAccount, ids); error != 0) return error;
  const TUniqueFd folder(OpenNoFollow(AT_FDCWD, pFolder.c_str(), O_RDONLY | O_DIRECTORY));
  if (!folder.Valid()) return errno;
  if (::fchown(folder.Get(), ids.user, ids.group) != 0) return errno;
  if (::fchmod(folder.Get(), 0700) != 0) return errno;

  // The listing gets a descriptor of its own: closedir closes it.
  DIR* listing = ::fdopendir(::fcntl(folder.Get(), F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) return errno;
  int firstError = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const int error = GiveFileToAccount(folder.Get(), entry->d_name, ids);
    // Every entry is still processed after a failure. The first nonzero code is the one returned.
    if (firstError == 0) firstError = error;
  }
  ::closedir(listing);
  return firstError;
}

// lstat describes a link itself, not its target. A name that cannot be looked up is given as the
// numeric ID.
std::optional<TFileOwnership> FileOwnership(const std::string& pPath) {
  struct stat info {};
  if (::lstat(pPath.c_str(), &info) != 0) return std::nullopt;
  TFileOwnership ownership;
  std::string buffer(16384, '\0');
  passwd user{};
  passwd* foundUser = nullptr;
  ownership.owner = ::getpwuid_r(info.st_uid, &user, buffer.data(), buffer.size(), &foundUser) == 0 && foundUser
                        ? std::string(foundUser->pw_name)
                        : std::to_string(info.st_uid);
  group entry{};
  group* foundGroup = nullptr;
  // The buffer is reused, since the user name has already been copied into a string.
  ownership.group = ::getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &foundGroup) == 0 && foundGroup
                        ? std::string(foundGroup->gr_name)
                        : std::to_string(info.st_gid);
  ownership.mode = info.st_mode & 07777;
  return ownership;
}

// Without root, the file only becomes 0600 and pAccount is unused. As root, the file keeps the
// caller as owner and gets the account's primary group, with 0640 so that group can read it.
int ShareFileWithAccount(const std::string& pFile, const std::string& pAccount) {
  const TUniqueFd file(OpenNoFollow(AT_FDCWD, pFile.c_str(), O_RDONLY));
  if (!file.Valid()) return errno;
  if (::geteuid() != 0) return ::fchmod(file.Get(), 0600) == 0 ? 0 : errno;
  TAccountIds ids{};
  if (const int error = LookUpAccount(pAccount, ids); error != 0) return error;
  if (::fchown(file.Get(), ::geteuid(), ids.group) != 0) return errno;
  if (::fchmod(file.Get(), 0640) != 0) return errno;
  return 0;
}

}  // namespace qelvar::platform
