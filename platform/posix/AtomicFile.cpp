#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/posix/PosixError.h"
#include "platform/posix/UniqueFd.h"

namespace qelvar::platform {
namespace {

[[noreturn]] void ThrowFileError(int pErrno, std::string_view pOperation, const std::string& pPath) {
  throw PosixError<EFileOperationError>(fmt::format("{} \"{}\"", pOperation, pPath), pErrno);
}

// A refusal of the program's own, with a reason that says more than the system's text.
[[noreturn]] void RefuseFile(int pErrno, std::string_view pOperation, const std::string& pPath,
                             const std::string& pReason) {
  throw EFileOperationError(pErrno, fmt::format("{} \"{}\"", pOperation, pPath), pReason);
}

// What a file that is not a regular file is, for the administrator.
std::string NotRegularReason(mode_t pMode) {
  const char* kind = S_ISDIR(pMode)    ? "a folder"
                     : S_ISFIFO(pMode) ? "a named pipe"
                     : S_ISCHR(pMode)  ? "a character device"
                     : S_ISBLK(pMode)  ? "a block device"
                     : S_ISSOCK(pMode) ? "a socket"
                                       : "of an unknown kind";
  return std::string("not a regular file but ") + kind;
}

int OpenRetrying(const char* pPath, int pFlags, mode_t pMode = 0) {
  int fd;
  do {
    fd = ::open(pPath, pFlags | O_CLOEXEC, pMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void WriteAll(int pFd, std::string_view pBytes, const std::string& pPath) {
  while (!pBytes.empty()) {
    const ssize_t written = ::write(pFd, pBytes.data(), pBytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      ThrowFileError(errno, "write", pPath);
    }
    pBytes.remove_prefix(static_cast<size_t>(written));
  }
}

std::string FolderOf(const std::string& pPath) {
  const size_t slash = pPath.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return pPath.substr(0, slash);
}

std::atomic<unsigned> gTemporaryCounter{0};

// The file a path leads to: symbolic links of its last part followed, each relative target
// taken against the folder of the link that names it. A path that is no link is returned as
// it is, whether it exists or not.
std::string FollowLinks(const std::string& pPath) {
  std::string path = pPath;
  for (int hop = 0; hop < 40; ++hop) {
    char target[4096];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
    if (length < 0) {
      if (errno == EINVAL || errno == ENOENT) return path;  // not a link, or nothing there yet
      ThrowFileError(errno, "read the link", path);
    }
    if (static_cast<size_t>(length) == sizeof target) ThrowFileError(ENAMETOOLONG, "read the link", path);
    const std::string next(target, static_cast<size_t>(length));
    path = next.front() == '/' ? next : FolderOf(path) + "/" + next;
  }
  ThrowFileError(ELOOP, "write", pPath);
}

}  // namespace

void WriteFileAtomically(const std::string& pPath, std::string_view pBytes, std::optional<std::uint32_t> pPrivateMode) {
  // A settings file may be a link to a file kept elsewhere; replacing the link by a regular
  // file would silently cut the administrator's later edits of the real one off.
  const std::string file = FollowLinks(pPath);
  mode_t mode = 0644;
  struct stat existing {};
  const bool replacing = ::stat(file.c_str(), &existing) == 0;
  if (replacing) {
    if (S_ISDIR(existing.st_mode)) ThrowFileError(EISDIR, "write", file);
    if (!S_ISREG(existing.st_mode)) RefuseFile(EINVAL, "write", file, NotRegularReason(existing.st_mode));
    mode = existing.st_mode & 07777;
  }
  if (pPrivateMode) mode = static_cast<mode_t>(*pPrivateMode);

  std::string temporary;
  TUniqueFd output;
  for (int attempt = 0; attempt < 100 && !output.Valid(); ++attempt) {
    temporary = fmt::format("{}.tmp-{}-{}", file, ::getpid(), gTemporaryCounter.fetch_add(1));
    output.Reset(OpenRetrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode));
    if (!output.Valid() && errno != EEXIST) ThrowFileError(errno, "create", temporary);
  }
  if (!output.Valid()) ThrowFileError(EEXIST, "create", temporary);

  try {
    const int fd = output.Get();
    WriteAll(fd, pBytes, temporary);
    // The umask may have taken bits away from an existing file's mode; give them back.
    // The replacement keeps the old file's owner where the process may set it (as root); an
    // administrator's chown of a settings file must survive the service's next save.
    if (replacing) (void)::fchown(fd, existing.st_uid, existing.st_gid);
    if (::fchmod(fd, mode) != 0) ThrowFileError(errno, "chmod", temporary);
    if (::fsync(fd) != 0) ThrowFileError(errno, "fsync", temporary);
  } catch (...) {
    output.Reset();
    ::unlink(temporary.c_str());
    throw;
  }
  // Close errors are not interesting once the data is flushed.
  output.Reset();
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    ThrowFileError(error, "rename", file);
  }
  // The rename itself must reach the disk too; a folder that cannot be flushed is no reason to
  // report the save as failed (the data is in place), so errors here are ignored.
  const TUniqueFd folder(OpenRetrying(FolderOf(file).c_str(), O_RDONLY | O_DIRECTORY));
  if (folder.Valid()) ::fsync(folder.Get());
}

// Calls pTake with every piece read from pFile until its end.
template <class TTake>
void ReadPieces(const TUniqueFd& pFile, const std::string& pPath, TTake pTake) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(pFile.Get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowFileError(errno, "read", pPath);
    }
    if (got == 0) return;
    pTake(std::string_view(buffer, static_cast<size_t>(got)));
  }
}

std::string ReadWholeFile(const std::string& pPath) {
  const TUniqueFd file(OpenRetrying(pPath.c_str(), O_RDONLY));
  if (!file.Valid()) ThrowFileError(errno, "open", pPath);
  std::string content;
  ReadPieces(file, pPath, [&](std::string_view pPiece) { content.append(pPiece); });
  return content;
}

std::string ReadRegularFile(const std::string& pPath, std::size_t pMaxBytes) {
  // Opening a named pipe for reading would wait for a writer, for ever; without blocking, the
  // open returns at once and the kind of file is checked before a single byte is read.
  const TUniqueFd file(OpenRetrying(pPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!file.Valid()) ThrowFileError(errno, "open", pPath);
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) ThrowFileError(errno, "open", pPath);
  if (!S_ISREG(info.st_mode)) RefuseFile(EINVAL, "open", pPath, NotRegularReason(info.st_mode));
  const std::string tooLarge = fmt::format("larger than {} bytes", pMaxBytes);
  if (static_cast<std::uint64_t>(info.st_size) > pMaxBytes) RefuseFile(EFBIG, "read", pPath, tooLarge);
  std::string content;
  content.reserve(static_cast<size_t>(info.st_size));
  ReadPieces(file, pPath, [&](std::string_view pPiece) {
    // The file may grow while it is read.
    if (pPiece.size() > pMaxBytes - content.size()) RefuseFile(EFBIG, "read", pPath, tooLarge);
    content.append(pPiece);
  });
  return content;
}

void CopyFileExclusive(const std::string& pSource, const std::string& pTarget) {
  const TUniqueFd source(OpenRetrying(pSource.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!source.Valid()) ThrowFileError(errno, "open", pSource);
  const TUniqueFd target(OpenRetrying(pTarget.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (!target.Valid()) ThrowFileError(errno, "create", pTarget);
  ReadPieces(source, pSource, [&](std::string_view pPiece) { WriteAll(target.Get(), pPiece, pTarget); });
  if (::fsync(target.Get()) != 0) ThrowFileError(errno, "fsync", pTarget);
}

TExclusiveFileLock::TExclusiveFileLock(const std::string& pPath) {
  // Never waits in the open for a writer of a named pipe.
  TUniqueFd file(OpenRetrying(pPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!file.Valid()) ThrowFileError(errno, "open", pPath);
  int result;
  do {
    result = ::flock(file.Get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) ThrowFileError(errno, "lock", pPath);
  fDescriptor = ToDescriptor(std::move(file));
}

TFileLock::TFileLock(const std::string& pPath, TMode pMode) {
  TUniqueFd file(OpenRetrying(pPath.c_str(), O_RDONLY | O_CREAT, 0666));
  if (!file.Valid()) ThrowFileError(errno, "open", pPath);
  int result;
  do {
    result = ::flock(file.Get(), pMode == flmShared ? LOCK_SH : LOCK_EX);
  } while (result != 0 && errno == EINTR);
  if (result != 0) ThrowFileError(errno, "lock", pPath);
  fDescriptor = ToDescriptor(std::move(file));
}

int NarrowFileMode(const std::string& pPath, std::uint32_t pMode) {
  struct stat info {};
  if (::stat(pPath.c_str(), &info) != 0) return errno;
  const mode_t narrowed = info.st_mode & 07777 & static_cast<mode_t>(pMode);
  if (narrowed == (info.st_mode & 07777)) return 0;
  return ::chmod(pPath.c_str(), narrowed) == 0 ? 0 : errno;
}

}  // namespace qelvar::platform
