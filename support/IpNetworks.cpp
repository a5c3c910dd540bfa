/*
 * Parses a comma-separated list of addresses and networks into TIpNetwork values and tests whether
 * an address lies in any of them. IPv4 prefix sizes are shifted by 96 so that every prefix counts
 * bits of the 16-byte address form. Contains compares the leading prefixBits byte by byte under a
 * mask, stopping at the first difference.
 */
#include "support/IpNetworks.h"

#include <charconv>
#include <stdexcept>
#include <string>

#include "support/StringUtils.h"

namespace qelvar {
namespace {

TIpNetwork ParseItem(std::string_view pItem) {
  const std::size_t slash = pItem.find('/');
  const std::string_view addressText = pItem.substr(0, slash);
  const auto address = platform::ParseIpAddress(addressText);
  if (!address) throw std::invalid_argument("\"" + std::string(pItem) + "\" is not an IP address or network");
  const int width = address->IsV4() ? 32 : 128;
  int bits = width;
  if (slash != std::string_view::npos) {
    const std::string_view bitsText = pItem.substr(slash + 1);
    const auto [end, error] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    // The end check refuses trailing text such as "/8x"; "-1" parses and fails the range test.
    if (bitsText.empty() || error != std::errc() || end != bitsText.data() + bitsText.size() || bits < 0 || bits > width)
      throw std::invalid_argument("\"" + std::string(pItem) + "\" has a network size that is not 0 to " +
                                  std::to_string(width));
  }
  return {*address, address->IsV4() ? 96 + bits : bits};
}

bool Contains(const TIpNetwork& pNetwork, const platform::TIpAddress& pAddress) {
  int bits = pNetwork.prefixBits;
  for (std::size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // With 12 bits, byte 0 is masked with 0xFF and byte 1 with 0xF0; with 0 bits the loop never
    // runs, so "/0" contains every address.
    const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((pNetwork.address.bytes[i] & mask) != (pAddress.bytes[i] & mask)) return false;
  }
  return true;
}

}  // namespace

std::vector<TIpNetwork> ParseIpNetworks(std::string_view pText) {
  std::vector<TIpNetwork> networks;
  while (true) {
    const std::size_t comma = pText.find(',');
    const std::string item = Trim(pText.substr(0, comma));
    // An empty item is tolerated only when the whole text is blank, which then fails as naming no
    // address; "a,", ",a" and "a,,b" throw here.
    if (item.empty()) {
      if (comma != std::string_view::npos || !networks.empty())
        throw std::invalid_argument("the list has an empty item");
    } else {
      networks.push_back(ParseItem(item));
    }
    if (comma == std::string_view::npos) break;
    pText.remove_prefix(comma + 1);
  }
  if (networks.empty()) throw std::invalid_argument("the list names no address");
  return networks;
}

bool NetworksContain(const std::vector<TIpNetwork>& pNetworks, const platform::TIpAddress& pAddress) {
  for (const TIpNetwork& network : pNetworks)
    if (Contains(network, pAddress)) return true;
  return false;
}

}  // namespace qelvar
