/*
 * Converts between address text and a 16-byte form, storing IPv4 as an IPv4-mapped IPv6 address.
 */
#include "platform/IpAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace qelvar::platform {

std::optional<TIpAddress> ParseIpAddress(std::string_view pText) {
  // Text longer than INET6_ADDRSTRLEN cannot be an address, so it is refused before being copied.
  if (pText.empty() || pText.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string text(pText);
  TIpAddress address;
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    address.bytes[10] = address.bytes[11] = 0xFF;
    std::memcpy(address.bytes.data() + 12, &v4, 4);
    return address;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(address.bytes.data(), &v6, 16);
    return address;
  }
  return std::nullopt;
}

std::string FormatIpAddress(const TIpAddress& pAddress) {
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
