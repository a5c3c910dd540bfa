#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/IpAddress.h"

namespace qelvar {

// An address and how many of its leading bits a peer must share: 10.0.0.0/8, 2001:db8::/32, or
// one address (all bits).
struct TIpNetwork {
  platform::TIpAddress address;
  int prefixBits = 128;  // counted on the 16-byte form: an IPv4 /8 is 96 + 8
};

// Reads a list of addresses and networks as the daemon's allowed-IPs setting has it: items
// separated by commas, each an IPv4 or IPv6 address with an optional "/bits" (0..32 for IPv4,
// 0..128 for IPv6); blanks around an item are passed over. Throws std::invalid_argument naming
// the item at fault, or when the list is empty.
std::vector<TIpNetwork> ParseIpNetworks(std::string_view pText);

// Whether pAddress lies in any of pNetworks.
bool NetworksContain(const std::vector<TIpNetwork>& pNetworks, const platform::TIpAddress& pAddress);

}  // namespace qelvar
