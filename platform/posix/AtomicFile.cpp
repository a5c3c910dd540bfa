#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

}  // namespace

void WriteFileAtomically(const std::string& pPath, std::string_view pBytes) {
  mode_t mode = 0644;
  struct stat existing {};
  const bool replacing = ::stat(pPath.c_str(), &existing) == 0;
  if (replacing) {
    if (S_ISDIR(existing.st_mode)) ThrowFileError(EISDIR, "write", pPath);
    mode = existing.st_mode & 07777;
  }

  std::string temporary;
  TUniqueFd file;
  for (int attempt = 0; attempt < 100 && !file.Valid(); ++attempt) {
    temporary = fmt::format("{}.tmp-{}-{}", pPath, ::getpid(), gTemporaryCounter.fetch_add(1));
    file.Reset(OpenRetrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode));
    if (!file.Valid() && errno != EEXIST) ThrowFileError(errno, "create", temporary);
  }
  if (!file.Valid()) ThrowFileError(EEXIST, "create", temporary);

  try {
    const int fd = file.Get();
    WriteAll(fd, pBytes, temporary);
    // The umask may have taken bits away from an existing file's mode; give them back.
    // The replacement keeps the old file's owner where the process may set it (as root); an
    // administrator's chown of a settings file must survive the service's next save.
    if (replacing) (void)::fchown(fd, existing.st_uid, existing.st_gid);
    if (::fchmod(fd, mode) != 0) ThrowFileError(errno, "chmod", temporary);
    if (::fsync(fd) != 0) ThrowFileError(errno, "fsync", temporary);
  } catch (...) {
    file.Reset();
    ::unlink(temporary.c_str());
    throw;
  }
  // Close errors are not interesting once the data is flushed.
  file.Reset();
  if (::rename(temporary.c_str(), pPath.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    ThrowFileError(error, "rename", pPath);
  }
  // The rename itself must reach the disk too; a folder that cannot be flushed is no reason to
  // report the save as failed (the data is in place), so errors here are ignored.
  const TUniqueFd folder(OpenRetrying(FolderOf(pPath).c_str(), O_RDONLY | O_DIRECTORY));
  if (folder.Valid()) ::fsync(folder.Get());
}

std::string ReadWholeFile(const std::string& pPath) {
  const TUniqueFd file(OpenRetrying(pPath.c_str(), O_RDONLY));
  if (!file.Valid()) ThrowFileError(errno, "open", pPath);
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file.Get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowFileError(errno, "read", pPath);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<size_t>(got));
  }
  return content;
}

void CopyFileExclusive(const std::string& pSource, const std::string& pTarget) {
  const std::string bytes = ReadWholeFile(pSource);
  const TUniqueFd target(OpenRetrying(pTarget.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (!target.Valid()) ThrowFileError(errno, "create", pTarget);
  WriteAll(target.Get(), bytes, pTarget);
  if (::fsync(target.Get()) != 0) ThrowFileError(errno, "fsync", pTarget);
}

TExclusiveFileLock::TExclusiveFileLock(const std::string& pPath) {
  TUniqueFd file(OpenRetrying(pPath.c_str(), O_RDONLY));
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

}  // namespace qelvar::platform
