#include "platform/AtomicFile.h"

#include <fmt/format.h>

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

}  // namespace

void WriteFileAtomically(const std::string& pPath, std::string_view pBytes) {
  const std::wstring target = Wide(pPath);
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  const bool replacing = attributes != INVALID_FILE_ATTRIBUTES;
  if (replacing && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) ThrowFileError(ERROR_DIRECTORY, "write", pPath);

  std::string temporary;
  TUniqueHandle file;
  for (int attempt = 0; attempt < 100 && !file.Valid(); ++attempt) {
    temporary = fmt::format("{}.tmp-{}-{}", pPath, ::GetCurrentProcessId(), gTemporaryCounter.fetch_add(1));
    file = CreateNew(temporary);
    if (!file.Valid() && ::GetLastError() != ERROR_FILE_EXISTS) ThrowFileError(::GetLastError(), "create", temporary);
  }
  if (!file.Valid()) ThrowFileError(ERROR_FILE_EXISTS, "create", temporary);

  const std::wstring wideTemporary = Wide(temporary);
  try {
    WriteAll(file.Get(), pBytes, temporary);
    if (::FlushFileBuffers(file.Get()) == 0) ThrowFileError(::GetLastError(), "flush", temporary);
  } catch (...) {
    file.Reset();
    ::DeleteFileW(wideTemporary.c_str());
    throw;
  }
  file.Reset();
  // ReplaceFile keeps the old file's permissions, owner and attributes, as an administrator
  // who changed them expects; a new file gets those its folder hands down.
  bool moved = replacing && ::ReplaceFileW(target.c_str(), wideTemporary.c_str(), nullptr,
                                           REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0;
  if (!moved) moved = ::MoveFileExW(wideTemporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  if (!moved) {
    const DWORD error = ::GetLastError();
    ::DeleteFileW(wideTemporary.c_str());
    ThrowFileError(error, "rename", pPath);
  }
}

std::string ReadWholeFile(const std::string& pPath) {
  // Folders cannot be opened without backup semantics, so a folder in the file's place fails here.
  const TUniqueHandle file(::CreateFileW(Wide(pPath).c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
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

void CopyFileExclusive(const std::string& pSource, const std::string& pTarget) {
  const std::string bytes = ReadWholeFile(pSource);
  const TUniqueHandle target = CreateNew(pTarget);
  if (!target.Valid()) ThrowFileError(::GetLastError(), "create", pTarget);
  WriteAll(target.Get(), bytes, pTarget);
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

}  // namespace qelvar::platform
