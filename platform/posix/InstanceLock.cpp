#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <thread>

#include "platform/posix/PosixError.h"
#include "platform/posix/UniqueFd.h"

namespace qelvar::platform {
namespace {

int OpenRetrying(const char* pPath, int pFlags, mode_t pMode = 0) {
  int fd;
  do {
    fd = ::open(pPath, pFlags, pMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int FlockRetrying(int pFd, int pOperation) {
  int result;
  do {
    result = ::flock(pFd, pOperation);
  } while (result != 0 && errno == EINTR);
  return result;
}

// The process ID the holder wrote; cNoProcess when there is none (yet).
TProcessId ReadHolder(const std::string& pPath) {
  const TUniqueFd file(OpenRetrying(pPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!file.Valid()) return cNoProcess;
  char buffer[32];
  const ssize_t count = ::pread(file.Get(), buffer, sizeof buffer, 0);
  TProcessId pid = cNoProcess;
  if (count > 0) std::from_chars(buffer, buffer + count, pid);
  return pid;
}

}  // namespace

TInstanceLock::~TInstanceLock() = default;

TInstanceLock TInstanceLock::TryAcquire(const std::string& pName) {
  TInstanceLock lock;
  lock.fName = pName;
  // Mode 0600: an account that could open the file could also hold the lock and keep the
  // service from starting. A link in the file's place is refused rather than followed, since
  // the holder truncates what it opens.
  TUniqueFd file(OpenRetrying(lock.fName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!file.Valid()) {
    lock.fReason = ErrnoText(errno);
    return lock;
  }
  if (FlockRetrying(file.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      lock.fReason = ErrnoText(errno);
      return lock;
    }
    lock.fState = ilsHeldElsewhere;
    // The holder writes its ID right after it has the lock: a moment's wait covers that gap.
    for (int attempt = 0; attempt < 20 && lock.fHolder == cNoProcess; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      lock.fHolder = ReadHolder(lock.fName);
    }
    return lock;
  }
  // For Probe, which must not take the lock to see it: a record lock of the open file
  // description, which no other open of the file (in this process or another) may share. Without
  // it (a file system that has none) Probe sees no holder; the lock itself holds regardless.
  struct flock record {};
  record.l_type = F_WRLCK;
  record.l_whence = SEEK_SET;
  [[maybe_unused]] const int recorded = ::fcntl(file.Get(), F_OFD_SETLK, &record);
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The ID is for the message of a second instance; the lock holds without it.
  if (::ftruncate(file.Get(), 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(file.Get(), pid.data(), pid.size(), 0);
  }
  lock.fState = ilsHeld;
  lock.fLock = ToDescriptor(std::move(file));
  return lock;
}

TInstanceLock::TProbeResult TInstanceLock::Probe(const std::string& pName) {
  TProbeResult result;
  const TUniqueFd file(OpenRetrying(pName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!file.Valid()) {
    // A holder has created the file: without it there is none.
    if (errno == ENOENT) result.state = lpFree;
    else result.reason = ErrnoText(errno);
    return result;
  }
  struct flock record {};
  record.l_type = F_WRLCK;
  record.l_whence = SEEK_SET;
  if (::fcntl(file.Get(), F_OFD_GETLK, &record) != 0) {
    result.reason = ErrnoText(errno);
    return result;
  }
  if (record.l_type == F_UNLCK) {
    result.state = lpFree;
    return result;
  }
  result.state = lpHeld;
  result.holder = ReadHolder(pName);
  return result;
}

}  // namespace qelvar::platform
