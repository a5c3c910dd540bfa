#include "platform/AtomicFile.h"

#include <fmt/format.h>

#include <aclapi.h>

#include <atomic>

#include "platform/win32/Win32.h"

namespace qelvar::platform {
namespace {

[[noreturn]] void ThrowFileError(DWORD pError, std::string_view pOperation, const std::string& pPath) {
  throw Win32Error<EFileOperationError>(fmt::format("{} \"{}\"", pOperation, pPath), pError);
}

void WriteAll(HANDLE pFile, std::string_view pBytes, const std::string& pPath) {
  while (!pBytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = pBytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(pBytes.size());
    if (::WriteFile(pFile, pBytes.data(), chunk, &written, nullptr) == 0) ThrowFileError(::GetLastError(), "write", pPath);
    pBytes.remove_prefix(written);
  }
}

// A refusal of the program's own, with a reason that says more than the system's text.
[[noreturn]] void RefuseFile(DWORD pError, std::string_view pOperation, const std::string& pPath, const std::string& pReason) {
  throw EFileOperationError(static_cast<int>(pError), Win32Category(), fmt::format("{} \"{}\"", pOperation, pPath), pReason);
}

// What an opened file that is not a file on a disk is, for the administrator.
std::string NotRegularReason(DWORD pFileType) {
  const char* kind = pFileType == FILE_TYPE_PIPE   ? "a named pipe"
                     : pFileType == FILE_TYPE_CHAR ? "a character device"
                                                   : "of an unknown kind";
  return std::string("not a regular file but ") + kind;
}

bool IsFolder(const std::wstring& pPath) {
  const DWORD attributes = ::GetFileAttributesW(pPath.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

TUniqueHandle OpenForReading(const std::string& pPath) {
  return TUniqueHandle(::CreateFileW(Wide(pPath).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// The file a path leads to when it is a symbolic link (its final path as the system resolves
// it); the path itself otherwise, and for a link whose target does not exist (yet).
std::string FollowLinks(const std::string& pPath) {
  const std::wstring path = Wide(pPath);
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return pPath;
  const TUniqueHandle file(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.Valid()) return pPath;
  std::wstring target(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFinalPathNameByHandleW(file.Get(), target.data(), static_cast<DWORD>(target.size()), VOLUME_NAME_DOS);
    if (length == 0) return pPath;
    if (length < target.size()) {
      target.resize(length);
      break;
    }
    target.resize(length);
  }
  // "\\?\C:\..." for a drive path; "\\?\UNC\server\share\..." for a network path.
  if (target.starts_with(L"\\\\?\\UNC\\")) return Utf8(L"\\\\" + target.substr(8));
  if (target.starts_with(L"\\\\?\\")) return Utf8(target.substr(4));
  return Utf8(target);
}

TUniqueHandle CreateNew(const std::string& pPath) {
  return TUniqueHandle(::CreateFileW(Wide(pPath).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Locks a byte far beyond any real file size: Windows locks are mandatory for the bytes they
// cover, and the lock must keep other writers out without stopping anybody from reading.
constexpr DWORD cLockOffsetHigh = 0x7FFFFFFFu;

bool Lock(HANDLE pFile, DWORD pFlags) {
  OVERLAPPED where{};
  where.OffsetHigh = cLockOffsetHigh;
  return ::LockFileEx(pFile, pFlags, 0, 1, 0, &where) != 0;
}

TUniqueHandle OpenForLock(const std::string& pPath, DWORD pDisposition) {
  return TUniqueHandle(::CreateFileW(Wide(pPath).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, pDisposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::atomic<unsigned> gTemporaryCounter{0};

// Gives the new content the access rights an administrator set on the old file; a new file gets
// those its folder hands down. Rights inherited from the folder are the folder's anyway; the
// owner is carried over where this process may set it. Rights that cannot be carried over fail
// the save: a file readable by fewer people must not become readable by more.
DWORD KeepPermissions(const std::wstring& pOld, const std::wstring& pNew) {
  PSID owner = nullptr;
  PACL access = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (const DWORD error = ::GetNamedSecurityInfoW(pOld.c_str(), SE_FILE_OBJECT,
                                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                                  &access, nullptr, &descriptor))
    return error;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  const SECURITY_INFORMATION inheritance =
      (control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
  std::wstring path = pNew;  // the call takes a mutable name
  const DWORD error = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | inheritance, nullptr,
                                              nullptr, access, nullptr);
  if (error == ERROR_SUCCESS)
    ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr, nullptr);
  ::LocalFree(descriptor);
  return error;
}

}  // namespace

void WriteFileAtomically(const std::string& pPath, std::string_view pBytes, std::optional<std::uint32_t> /*pPrivateMode*/) {
  // A settings file may be a link to a file kept elsewhere; replacing the link by a regular
  // file would silently cut the administrator's later edits of the real one off.
  const std::string file = FollowLinks(pPath);
  const std::wstring target = Wide(file);
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  const bool replacing = attributes != INVALID_FILE_ATTRIBUTES;
  if (replacing && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) ThrowFileError(ERROR_DIRECTORY, "write", file);
  if (replacing) {
    // A device or a pipe in the file's place is never replaced.
    const TUniqueHandle existing(::CreateFileW(target.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    const DWORD type = existing.Valid() ? ::GetFileType(existing.Get()) : FILE_TYPE_DISK;
    if (type != FILE_TYPE_DISK) RefuseFile(ERROR_INVALID_PARAMETER, "write", file, NotRegularReason(type));
  }

  std::string temporary;
  TUniqueHandle output;
  for (int attempt = 0; attempt < 100 && !output.Valid(); ++attempt) {
    temporary = fmt::format("{}.tmp-{}-{}", file, ::GetCurrentProcessId(), gTemporaryCounter.fetch_add(1));
    output = CreateNew(temporary);
    if (!output.Valid() && ::GetLastError() != ERROR_FILE_EXISTS) ThrowFileError(::GetLastError(), "create", temporary);
  }
  if (!output.Valid()) ThrowFileError(ERROR_FILE_EXISTS, "create", temporary);

  const std::wstring wideTemporary = Wide(temporary);
  try {
    WriteAll(output.Get(), pBytes, temporary);
    if (::FlushFileBuffers(output.Get()) == 0) ThrowFileError(::GetLastError(), "flush", temporary);
  } catch (...) {
    output.Reset();
    ::DeleteFileW(wideTemporary.c_str());
    throw;
  }
  output.Reset();
  if (const DWORD error = replacing ? KeepPermissions(target, wideTemporary) : ERROR_SUCCESS) {
    ::DeleteFileW(wideTemporary.c_str());
    ThrowFileError(error, "keep the access rights of", file);
  }
  // One rename: whoever opens the file sees the old content or the new, whole, and a process
  // killed at any moment leaves one of them. ReplaceFile would keep more of the old file's
  // attributes, but it is not one step everywhere: a kill inside it can leave no file at all.
  if (::MoveFileExW(wideTemporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    const DWORD error = ::GetLastError();
    ::DeleteFileW(wideTemporary.c_str());
    ThrowFileError(error, "rename", file);
  }
}

std::string ReadWholeFile(const std::string& pPath) {
  // Folders cannot be opened without backup semantics, so a folder in the file's place fails here.
  const TUniqueHandle file = OpenForReading(pPath);
  if (!file.Valid()) ThrowFileError(::GetLastError(), "open", pPath);
  std::string content;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (::ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr) == 0) ThrowFileError(::GetLastError(), "read", pPath);
    if (got == 0) break;
    content.append(buffer, got);
  }
  return content;
}

std::string ReadRegularFile(const std::string& pPath, std::size_t pMaxBytes) {
  if (IsFolder(Wide(pPath))) RefuseFile(ERROR_INVALID_PARAMETER, "open", pPath, "not a regular file but a folder");
  const TUniqueHandle file = OpenForReading(pPath);
  if (!file.Valid()) ThrowFileError(::GetLastError(), "open", pPath);
  // A pipe or a device could make the read wait for a writer, for ever: only files on a disk
  // are read.
  const DWORD type = ::GetFileType(file.Get());
  if (type != FILE_TYPE_DISK) RefuseFile(ERROR_INVALID_PARAMETER, "open", pPath, NotRegularReason(type));
  const std::string tooLarge = fmt::format("larger than {} bytes", pMaxBytes);
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file.Get(), &size) == 0) ThrowFileError(::GetLastError(), "open", pPath);
  if (static_cast<std::uint64_t>(size.QuadPart) > pMaxBytes) RefuseFile(ERROR_FILE_TOO_LARGE, "read", pPath, tooLarge);
  std::string content;
  content.reserve(static_cast<std::size_t>(size.QuadPart));
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (::ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr) == 0) ThrowFileError(::GetLastError(), "read", pPath);
    if (got == 0) break;
    // The file may grow while it is read.
    if (got > pMaxBytes - content.size()) RefuseFile(ERROR_FILE_TOO_LARGE, "read", pPath, tooLarge);
    content.append(buffer, got);
  }
  return content;
}

void CopyFileExclusive(const std::string& pSource, const std::string& pTarget) {
  const TUniqueHandle source = OpenForReading(pSource);
  if (!source.Valid()) ThrowFileError(::GetLastError(), "open", pSource);
  const TUniqueHandle target = CreateNew(pTarget);
  if (!target.Valid()) ThrowFileError(::GetLastError(), "create", pTarget);
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (::ReadFile(source.Get(), buffer, sizeof buffer, &got, nullptr) == 0) ThrowFileError(::GetLastError(), "read", pSource);
    if (got == 0) break;
    WriteAll(target.Get(), std::string_view(buffer, got), pTarget);
  }
  if (::FlushFileBuffers(target.Get()) == 0) ThrowFileError(::GetLastError(), "flush", pTarget);
}

TExclusiveFileLock::TExclusiveFileLock(const std::string& pPath) {
  TUniqueHandle file = OpenForLock(pPath, OPEN_EXISTING);
  if (!file.Valid()) ThrowFileError(::GetLastError(), "open", pPath);
  if (!Lock(file.Get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY)) ThrowFileError(::GetLastError(), "lock", pPath);
  fDescriptor = ToDescriptor(std::move(file));
}

TFileLock::TFileLock(const std::string& pPath, TMode pMode) {
  TUniqueHandle file = OpenForLock(pPath, OPEN_ALWAYS);
  if (!file.Valid()) ThrowFileError(::GetLastError(), "open", pPath);
  if (!Lock(file.Get(), pMode == flmShared ? 0 : LOCKFILE_EXCLUSIVE_LOCK)) ThrowFileError(::GetLastError(), "lock", pPath);
  fDescriptor = ToDescriptor(std::move(file));
}

// The access rights of the service's folder already keep its files to administrators and the
// service.
int NarrowFileMode(const std::string& /*pPath*/, std::uint32_t /*pMode*/) { return 0; }

}  // namespace qelvar::platform
