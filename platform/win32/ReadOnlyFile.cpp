/*
 * Opens files for reading on Windows with every sharing right, and refuses directories and
 * anything that is not a disk file. ExamineRegularFile and TReadOnlyFile::Status both fill
 * identity (volume serial and 64-bit file index) and size through StatusOf, so a caller can
 * compare two results to notice a file that was replaced or truncated under the same path. ReadAt
 * reads at an absolute offset given on each call instead of moving a shared file position, and
 * returns 0 at end of file.
 */
#include "platform/ReadOnlyFile.h"

#include <fmt/format.h>

#include "platform/win32/Win32.h"

namespace qelvar::platform {
namespace {

[[noreturn]] void ThrowFileError(DWORD pError, std::string_view pOperation, const std::string& pPath) {
  throw Win32Error<EFileOperationError>(fmt::format("{} \"{}\"", pOperation, pPath), pError);
}

// Every sharing right: the daemon keeps writing, and the service's rotation may rename or
// delete the file while it is open here.
TUniqueHandle OpenShared(const std::string& pPath) {
  return TUniqueHandle(::CreateFileW(Wide(pPath).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool StatusOf(HANDLE pFile, TFileStatus& pStatus) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(pFile, &info) == 0) return false;
  pStatus.identity.volume = info.dwVolumeSerialNumber;
  // The index and the size each come as two 32-bit halves joined as high<<32 | low; high 1 and low
  // 5 give 4294967301.
  pStatus.identity.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  pStatus.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return true;
}

}  // namespace

// Returns nullopt instead of throwing for a missing path, a directory, a handle that is not a disk
// file, or a failed query.
std::optional<TFileStatus> ExamineRegularFile(const std::string& pPath) {
  const DWORD attributes = ::GetFileAttributesW(Wide(pPath).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
  const TUniqueHandle file = OpenShared(pPath);
  if (!file.Valid() || ::GetFileType(file.Get()) != FILE_TYPE_DISK) return std::nullopt;
  TFileStatus status;
  if (!StatusOf(file.Get(), status)) return std::nullopt;
  return status;
}

TReadOnlyFile::TReadOnlyFile(const std::string& pPath) : fPath(pPath) {
  const DWORD attributes = ::GetFileAttributesW(Wide(pPath).c_str());
  // A missing path is let through here so that the open below reports the system's own error code.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    throw EFileOperationError(ERROR_INVALID_PARAMETER, Win32Category(), fmt::format("open \"{}\"", pPath), "not a regular file");
  TUniqueHandle file = OpenShared(pPath);
  if (!file.Valid()) ThrowFileError(::GetLastError(), "open", pPath);
  // A pipe or a device could make a read wait for a writer, for ever.
  if (::GetFileType(file.Get()) != FILE_TYPE_DISK)
    throw EFileOperationError(ERROR_INVALID_PARAMETER, Win32Category(), fmt::format("open \"{}\"", pPath), "not a regular file");
  // The handle's ownership moves into the descriptor, which keeps it for the object's lifetime.
  fDescriptor = ToDescriptor(std::move(file));
}

TFileStatus TReadOnlyFile::Status() const {
  TFileStatus status;
  if (!StatusOf(Handle(fDescriptor), status)) ThrowFileError(::GetLastError(), "examine", fPath);
  return status;
}

std::size_t TReadOnlyFile::ReadAt(std::uint64_t pOffset, char* pBuffer, std::size_t pSize) const {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(pOffset & 0xFFFFFFFFu);
  where.OffsetHigh = static_cast<DWORD>(pOffset >> 32);
  // One call reads at most 0x40000000 bytes because ReadFile takes a DWORD count, so a caller
  // wanting more must loop on the returned count.
  const DWORD chunk = pSize > 0x40000000u ? 0x40000000u : static_cast<DWORD>(pSize);
  DWORD got = 0;
  if (::ReadFile(Handle(fDescriptor), pBuffer, chunk, &got, &where) == 0) {
    const DWORD error = ::GetLastError();
    // A read starting at or past the end fails with ERROR_HANDLE_EOF, which is turned into a count
    // of 0 instead of an error.
    if (error == ERROR_HANDLE_EOF) return 0;
    ThrowFileError(error, "read", fPath);
  }
  return got;
}

}  // namespace qelvar::platform
