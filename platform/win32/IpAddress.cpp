#include "platform/IpAddress.h"

// Before the other Windows headers, which rely on its types.
#include "platform/win32/Win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>

namespace qelvar::platform {

std::optional<TIpAddress> ParseIpAddress(std::string_view pText) {
  if (pText.empty() || pText.size() > INET6_ADDRSTRLEN) return std::nullopt;
  StartWinsock();
  const std::string text(pText);
  TIpAddress address;
  in_addr v4{};
  // Windows' inet_pton takes shortened IPv4 forms that other systems refuse; a dotted quad has
  // exactly three dots.
  if (std::count(text.begin(), text.end(), '.') == 3 && text.find(':') == std::string::npos &&
      ::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    address.bytes[10] = address.bytes[11] = 0xFF;
    std::memcpy(address.bytes.data() + 12, &v4, 4);
    return address;
  }
  in6_addr v6{};
  if (text.find(':') != std::string::npos && text.find('%') == std::string::npos &&
      ::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(address.bytes.data(), &v6, 16);
    return address;
  }
  return std::nullopt;
}

std::string FormatIpAddress(const TIpAddress& pAddress) {
  StartWinsock();
  char text[INET6_ADDRSTRLEN] = {};
  if (pAddress.IsV4()) {
    in_addr v4{};
    std::memcpy(&v4, pAddress.bytes.data() + 12, 4);
    ::inet_ntop(AF_INET, &v4, text, sizeof text);
  } else {
    in6_addr v6{};
    std::memcpy(&v6, pAddress.bytes.data(), 16);
    ::inet_ntop(AF_INET6, &v6, text, sizeof text);
  }
  return text;
}

}  // namespace qelvar::platform
