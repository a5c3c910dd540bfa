#include "platform/FileSystem.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/win32/Win32.h"

namespace qelvar::platform {
namespace {

HANDLE OpenForAppend(const std::wstring& pPath) {
  // Appending only: every write lands at the end of the file, whoever else writes to it.
  return ::CreateFileW(pPath.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool DeleteAllowed(const std::wstring& pPath, DWORD& pError) {
  if (::DeleteFileW(pPath.c_str()) != 0) return true;
  pError = ::GetLastError();
  return pError == ERROR_FILE_NOT_FOUND || pError == ERROR_PATH_NOT_FOUND;
}

}  // namespace

TAppendOutcome AppendToFile(const std::string& pPath, std::string_view pText, std::string_view pPrefixWhenEmpty) {
  const std::wstring path = Wide(pPath);
  TUniqueHandle file(OpenForAppend(path));
  if (!file.Valid() && ::GetLastError() == ERROR_PATH_NOT_FOUND) {
    // Only the first line into a new folder pays for creating it.
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    if (error) return TAppendOutcome::aoNoFolder;
    file.Reset(OpenForAppend(path));
  }
  if (!file.Valid()) return TAppendOutcome::aoNotOpened;

  const DWORD type = ::GetFileType(file.Get());
  if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE && type != FILE_TYPE_CHAR) return TAppendOutcome::aoNotOpened;
  LARGE_INTEGER size{};
  const bool empty = type == FILE_TYPE_DISK && ::GetFileSizeEx(file.Get(), &size) != 0 && size.QuadPart == 0;
  std::string bytes;
  if (empty) bytes.append(pPrefixWhenEmpty);
  bytes.append(pText);
  std::string_view rest(bytes);
  while (!rest.empty()) {
    DWORD written = 0;
    const DWORD chunk = rest.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(rest.size());
    if (::WriteFile(file.Get(), rest.data(), chunk, &written, nullptr) == 0)
      throw Win32Error<std::system_error>("Writing to \"" + pPath + "\" failed", ::GetLastError());
    rest.remove_prefix(written);
  }
  return TAppendOutcome::aoWritten;
}

bool ForceDeleteFile(const std::string& pPath) {
  const std::wstring path = Wide(pPath);
  DWORD error = 0;
  if (DeleteAllowed(path, error)) return true;
  if (error != ERROR_ACCESS_DENIED) return false;
  // A read-only file refuses deletion; the attribute is the file's own, its folder stays as is.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  return DeleteAllowed(path, error);
}

std::int64_t FileSize(const std::string& pPath) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (::GetFileAttributesExW(Wide(pPath).c_str(), GetFileExInfoStandard, &data) == 0) return -1;
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

}  // namespace qelvar::platform

namespace qelvar::platform {

int MoveFileNoReplace(const std::string& pSource, const std::string& pTarget) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target is refused (ERROR_ALREADY_EXISTS); across
  // volumes the system copies and then deletes the source.
  if (::MoveFileExW(Wide(pSource).c_str(), Wide(pTarget).c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH) != 0)
    return 0;
  return static_cast<int>(::GetLastError());
}

namespace {

// One of the two name conversions of the system, with the buffer it asks for.
template <typename TConvert>
std::optional<std::wstring> ConvertedPath(const std::wstring& pPath, TConvert pConvert) {
  std::wstring result(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = pConvert(pPath.c_str(), result.data(), static_cast<DWORD>(result.size()));
    if (length == 0) return std::nullopt;
    if (length < result.size()) {
      result.resize(length);
      return result;
    }
    result.resize(length);
  }
}

}  // namespace

std::string ExpandShortNames(const std::string& pPath) {
  if (pPath.empty()) return pPath;
  if (const auto expanded = ConvertedPath(Wide(pPath), ::GetLongPathNameW)) return Utf8(*expanded);
  // Only an existing path can be expanded: expand the part that exists and keep the rest.
  const std::size_t delimiter = pPath.find_last_of("\\/");
  if (delimiter == std::string::npos || delimiter == 0 || pPath.find_first_not_of("\\/") > delimiter) return pPath;
  const std::string parent = pPath.substr(0, delimiter);
  if (parent.size() == 2 && parent[1] == ':') return pPath;  // the drive itself
  return ExpandShortNames(parent) + pPath.substr(delimiter);
}

std::string ShortPathName(const std::string& pPath) {
  const auto shortened = ConvertedPath(Wide(pPath), ::GetShortPathNameW);
  return shortened ? Utf8(*shortened) : pPath;
}

int CopyFileReplacing(const std::string& pSource, const std::string& pTarget) {
  if (::CopyFileW(Wide(pSource).c_str(), Wide(pTarget).c_str(), FALSE) != 0) return 0;
  return static_cast<int>(::GetLastError());
}

// The daemon's workers run under the daemon's own account on Windows: the folder the service
// made is theirs already.
bool AccountExists(const std::string& /*pAccount*/) { return false; }

int GiveFolderToAccount(const std::string& /*pFolder*/, const std::string& /*pAccount*/) { return 0; }

int ShareFileWithAccount(const std::string& /*pFile*/, const std::string& /*pAccount*/) { return 0; }

std::optional<TFileOwnership> FileOwnership(const std::string& /*pPath*/) { return std::nullopt; }

}  // namespace qelvar::platform
