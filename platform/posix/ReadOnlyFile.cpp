/*
 * Opens a regular file for reading at chosen offsets and reports its identity (device and inode
 * number) and size, throwing EFileOperationError with the operation, the path and the errno on
 * failure. The constructor opens without blocking, rejects anything but a regular file and keeps
 * the descriptor. Status and ReadAt then work on that descriptor, so they describe the file that
 * was opened even if the path later names another. ExamineRegularFile gives the same status by
 * path, without opening it.
 */
#include "platform/ReadOnlyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/posix/PosixError.h"
#include "platform/posix/UniqueFd.h"

namespace qelvar::platform {
namespace {

[[noreturn]] void ThrowFileError(int pErrno, std::string_view pOperation, const std::string& pPath) {
  throw PosixError<EFileOperationError>(fmt::format("{} \"{}\"", pOperation, pPath), pErrno);
}

TFileStatus StatusOf(const struct stat& pInfo) {
  return TFileStatus{TFileIdentity{static_cast<std::uint64_t>(pInfo.st_dev), static_cast<std::uint64_t>(pInfo.st_ino)},
                     static_cast<std::uint64_t>(pInfo.st_size)};
}

}  // namespace

std::optional<TFileStatus> ExamineRegularFile(const std::string& pPath) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file is accepted; any failure or any other
  // kind of file gives nullopt.
  if (::stat(pPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return StatusOf(info);
}

TReadOnlyFile::TReadOnlyFile(const std::string& pPath) : fPath(pPath) {
  // Without O_NONBLOCK the open of a named pipe would wait for a writer, for ever.
  int fd;
  do {
    fd = ::open(pPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  TUniqueFd file(fd);
  if (!file.Valid()) ThrowFileError(errno, "open", pPath);
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) ThrowFileError(errno, "open", pPath);
  // Checked with fstat on the opened descriptor, so the file checked is the file kept.
  if (!S_ISREG(info.st_mode))
    throw EFileOperationError(EINVAL, fmt::format("open \"{}\"", pPath), "not a regular file");
  fDescriptor = ToDescriptor(std::move(file));
}

TFileStatus TReadOnlyFile::Status() const {
  struct stat info {};
  if (::fstat(Fd(fDescriptor), &info) != 0) ThrowFileError(errno, "examine", fPath);
  return StatusOf(info);
}

// pread leaves the descriptor's offset alone, so calls at different offsets do not disturb each
// other; a result of 0 means the offset is at or past the end.
std::size_t TReadOnlyFile::ReadAt(std::uint64_t pOffset, char* pBuffer, std::size_t pSize) const {
  for (;;) {
    const ssize_t got = ::pread(Fd(fDescriptor), pBuffer, pSize, static_cast<off_t>(pOffset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) ThrowFileError(errno, "read", fPath);
  }
}

}  // namespace qelvar::platform
