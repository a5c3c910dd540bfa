#include "platform/win32/Win32.h"

namespace qelvar::platform {
namespace {

class TWin32Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int pCode) const override { return Win32Text(static_cast<DWORD>(pCode)); }
};

}  // namespace

std::wstring Wide(std::string_view pText) {
  if (pText.empty()) return {};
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
  static const TWin32Category category;
  return category;
}

const std::error_category& SystemErrorCategory() { return Win32Category(); }

std::string Win32Text(DWORD pError) {
  wchar_t* buffer = nullptr;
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
  static const std::int64_t frequency = [] {
    LARGE_INTEGER value{};
    ::QueryPerformanceFrequency(&value);
    return value.QuadPart > 0 ? value.QuadPart : 1;
  }();
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  // Split so that the multiplication cannot overflow for any uptime.
  return now.QuadPart / frequency * 10'000'000 + now.QuadPart % frequency * 10'000'000 / frequency;
}

}  // namespace qelvar::platform
