#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Descriptor.h"
#include "platform/SystemError.h"

namespace qelvar::platform {

// A failed file operation: the system's error code and a text naming the operation, the path
// and the system's reason ("open \"/x/Service.config\": Permission denied").
// Reason() gives the system's reason alone ("Permission denied").
class EFileOperationError : public EOperatingSystemError {
 public:
  using EOperatingSystemError::EOperatingSystemError;
};

// Replaces the content of pPath with pBytes so that a crash at any moment leaves either the old
// or the new file, whole: the bytes go to a temporary file in the same folder, are flushed to
// disk, and the temporary file is renamed over pPath; the folder is flushed last. When pPath is
// a symbolic link (or a chain of them), the file it leads to is replaced, in that file's
// folder, and the link stays; a dangling link gets its target created. An existing file's
// permission bits (and, where allowed, its owner) are kept; a new file gets 0644 (less the
// umask). Something that is not a regular file (a folder, a named pipe, a device) is never
// replaced. On failure the temporary file is removed, pPath is untouched and
// EFileOperationError is thrown. A crash leaves at most a stray "<name>.tmp-<pid>-<n>" beside
// the file.
// pPrivateMode, when given, is the file's permission bits instead (e.g. 0600 for a file that
// holds a secret): the temporary file has them from its creation, so the new content is never
// readable by more than they allow. Windows keeps its access rights as they are.
void WriteFileAtomically(const std::string& pPath, std::string_view pBytes,
                         std::optional<std::uint32_t> pPrivateMode = std::nullopt);

// Takes every permission bit that pMode does not hold off the file (links followed). Returns
// 0 or the system's error code; nothing to do on Windows.
int NarrowFileMode(const std::string& pPath, std::uint32_t pMode);

// The whole content of a file. Throws EFileOperationError when it cannot be opened or read
// (a folder in its place included). For files of the system (/proc) and others that are known
// to be small; a file from outside goes through ReadRegularFile.
std::string ReadWholeFile(const std::string& pPath);

// The whole content of a regular file (links followed) of at most pMaxBytes bytes. Returns at
// once for anything else: a named pipe, a device or a socket is refused without being read
// (and without waiting for a writer), and so is a file that is or grows larger than
// pMaxBytes. Throws EFileOperationError: ENOENT for a missing file (a dangling link included),
// the system's code when it cannot be opened or read, EINVAL ("not a regular file but ...")
// and EFBIG ("larger than ...") for the refusals.
std::string ReadRegularFile(const std::string& pPath, std::size_t pMaxBytes);

// Copies pSource to pTarget, which must not exist yet (EEXIST otherwise); flushed to disk.
// Reads and writes in pieces, whatever the source's size. Throws EFileOperationError.
void CopyFileExclusive(const std::string& pSource, const std::string& pTarget);

// An advisory exclusive lock on a file, held from construction until destruction or
// Release(). Move-only. Construction throws EFileOperationError when the file cannot be opened
// or another holder has it locked (the lock is not waited for).
class TExclusiveFileLock {
 public:
  TExclusiveFileLock() = default;
  explicit TExclusiveFileLock(const std::string& pPath);
  TExclusiveFileLock(TExclusiveFileLock&& pOther) noexcept = default;
  TExclusiveFileLock& operator=(TExclusiveFileLock&& pOther) noexcept = default;

  bool IsHeld() const { return fDescriptor.Valid(); }
  // Closing the last descriptor of the file drops the lock.
  void Release() { fDescriptor.Reset(); }

 private:
  TDescriptor fDescriptor;
};

// An advisory lock on a file shared by several processes: many holders of the shared kind at
// once, or one holder of the exclusive kind. Construction waits until the lock is granted; the
// file is created when missing. Move-only; dropped on destruction. Throws EFileOperationError
// when the file cannot be opened or created.
class TFileLock {
 public:
  enum TMode { flmShared, flmExclusive };
  TFileLock(const std::string& pPath, TMode pMode);
  TFileLock(TFileLock&& pOther) noexcept = default;
  TFileLock& operator=(TFileLock&& pOther) noexcept = default;

 private:
  TDescriptor fDescriptor;
};

}  // namespace qelvar::platform
