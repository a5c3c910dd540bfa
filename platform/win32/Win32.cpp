/*
 * Holds the Windows back end's shared helpers: UTF-8 and UTF-16 conversion, the "windows" error
 * category, the system's text for an error code, and a performance-counter clock in 100-ns units.
 * The category is one function-local static, so codes made through Win32Category or
 * SystemErrorCategory share one category object and compare by it. Its messages come from
 * Win32Text, and its default_error_condition lets codes compare with std::errc.
 */
#include "platform/win32/Win32.h"

namespace qelvar::platform {
namespace {

class TWin32Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int pCode) const override { return Win32Text(static_cast<DWORD>(pCode)); }
  // The portable meaning of the codes the program asks about (std::errc::no_such_file_or_directory
  // and the like), so that code above the platform compares with std::errc on both systems.
  std::error_condition default_error_condition(int pCode) const noexcept override {
    // Several codes fold into one condition: a sharing or lock violation compares equal to
    // std::errc::permission_denied just as access denied does.
    switch (static_cast<DWORD>(pCode)) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_NAME:
      case ERROR_BAD_NETPATH:
        return std::errc::no_such_file_or_directory;
      case ERROR_FILE_EXISTS:
      case ERROR_ALREADY_EXISTS:
        return std::errc::file_exists;
      case ERROR_ACCESS_DENIED:
      case ERROR_SHARING_VIOLATION:
      case ERROR_LOCK_VIOLATION:
        return std::errc::permission_denied;
      case ERROR_FILE_TOO_LARGE:
        return std::errc::file_too_large;
      case ERROR_INVALID_PARAMETER:
        return std::errc::invalid_argument;
      case ERROR_DIRECTORY:
        return std::errc::not_a_directory;
      case ERROR_DIR_NOT_EMPTY:
        return std::errc::directory_not_empty;
      case ERROR_DISK_FULL:
      case ERROR_HANDLE_DISK_FULL:
        return std::errc::no_space_on_device;
      case ERROR_NOT_ENOUGH_MEMORY:
      case ERROR_OUTOFMEMORY:
        return std::errc::not_enough_memory;
      case ERROR_BROKEN_PIPE:
        return std::errc::broken_pipe;
      default:
        // An unmapped code stays in this category and matches no std::errc value.
        return std::error_condition(pCode, *this);
    }
  }
};

}  // namespace

std::wstring Wide(std::string_view pText) {
  if (pText.empty()) return {};
  // A first call with no output buffer measures the result; a 0 on failure leaves an empty string.
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, pText.data(), static_cast<int>(pText.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, pText.data(), static_cast<int>(pText.size()), wide.data(), size);
  return wide;
}

std::string Utf8(std::wstring_view pText) {
  if (pText.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, pText.data(), static_cast<int>(pText.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, pText.data(), static_cast<int>(pText.size()), text.data(), size, nullptr, nullptr);
  return text;
}

const std::error_category& Win32Category() {
  // Built once, thread-safely, on first use.
  static const TWin32Category category;
  return category;
}

const std::error_category& SystemErrorCategory() { return Win32Category(); }

std::string Win32Text(DWORD pError) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer with LocalAlloc and writes its address into buffer, so it must
  // go back through LocalFree.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, pError,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : std::wstring();
  if (buffer != nullptr) ::LocalFree(buffer);
  if (text.empty()) {
    // Not every system has English texts, and some codes have none at all.
    const DWORD any = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, pError, 0,
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (any > 0 && buffer != nullptr) text.assign(buffer, any);
    if (buffer != nullptr) ::LocalFree(buffer);
  }
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return text.empty() ? "Windows error " + std::to_string(pError) : Utf8(text);
}

std::int64_t Monotonic100ns() {
  // Read once; a zero frequency becomes 1 so the divisions below stay defined.
  static const std::int64_t frequency = [] {
    LARGE_INTEGER value{};
    ::QueryPerformanceFrequency(&value);
    return value.QuadPart > 0 ? value.QuadPart : 1;
  }();
  // At a frequency of 3,000,000 a count of 7,500,000 gives 2 × 10,000,000 plus 1,500,000 ×
  // 10,000,000 / 3,000,000 = 25,000,000 units, which is 2.5 s.
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  // Split so that the multiplication cannot overflow for any uptime.
  return now.QuadPart / frequency * 10'000'000 + now.QuadPart % frequency * 10'000'000 / frequency;
}

}  // namespace qelvar::platform
