#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/AtomicFile.h"
#include "platform/Descriptor.h"

namespace qelvar::platform {

// What names a file apart from its path, so that a reader can tell a file renamed away and
// replaced by a new one of the same name: the device and inode on Linux, the volume's serial
// number and the file index on Windows. The system may give a deleted file's identity to a new
// one; a reader that must be sure compares content as well.
struct TFileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  friend bool operator==(const TFileIdentity&, const TFileIdentity&) = default;
};

struct TFileStatus {
  TFileIdentity identity;
  std::uint64_t size = 0;
};

// The identity and size of the regular file a path names (links followed), without reading
// it. nullopt when there is none: nothing there, something that is not a regular file, or a
// file the process may not examine. Never throws; safe for concurrent use by multiple threads.
// On Windows the file is opened for a moment with every sharing right, so that its writer,
// a rename and a deletion all go on as if nobody looked.
std::optional<TFileStatus> ExamineRegularFile(const std::string& pPath);

// A regular file opened for reading only, for a reader that follows a file another process
// writes: it never stands in the way of that writer, of a rename or of a deletion (Windows:
// every sharing right). Move-only; one owner at a time; closed when destroyed.
class TReadOnlyFile {
 public:
  // Opens the file (links followed). Throws EFileOperationError when it cannot be opened, and
  // (EINVAL-like, "not a regular file") for a named pipe, a device or a folder, which are
  // refused without a byte read or a wait for a writer.
  explicit TReadOnlyFile(const std::string& pPath);
  TReadOnlyFile(TReadOnlyFile&&) noexcept = default;
  TReadOnlyFile& operator=(TReadOnlyFile&&) noexcept = default;

  // The identity and current size of the opened file (which may since have been renamed or
  // deleted). Throws EFileOperationError.
  TFileStatus Status() const;
  // Reads up to pSize bytes at pOffset into pBuffer without moving any shared position; the
  // number read, 0 at or beyond the end. Throws EFileOperationError.
  std::size_t ReadAt(std::uint64_t pOffset, char* pBuffer, std::size_t pSize) const;

  const std::string& Path() const { return fPath; }

 private:
  std::string fPath;
  TDescriptor fDescriptor;
};

}  // namespace qelvar::platform
