/*
 * IsV4 holds when the first twelve bytes are the IPv4-mapped prefix: ten zeros, then 0xFF, 0xFF.
 */
#include "platform/IpAddress.h"

#include <cstring>

namespace qelvar::platform {

bool TIpAddress::IsV4() const {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(bytes.data(), kMapped, sizeof kMapped) == 0;
}

}  // namespace qelvar::platform
