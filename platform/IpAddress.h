#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qelvar::platform {

// An IP address of either family in one form: 16 bytes, an IPv4 address as its IPv4-mapped
// IPv6 address (::ffff:a.b.c.d), so that a peer reaching an IPv6 socket over IPv4 compares equal
// to the same peer on an IPv4 socket. A plain value.
struct TIpAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const TIpAddress&) const = default;
  // Whether it is an IPv4 address (IPv4-mapped).
  bool IsV4() const;
};

// Reads an address in one of the standard textual forms: dotted IPv4 ("192.0.2.7"), IPv6 full,
// compressed or with an IPv4 tail, without brackets or a zone. nullopt for anything else (a
// host name included: nothing is resolved).
std::optional<TIpAddress> ParseIpAddress(std::string_view pText);
// The address as text: dotted for IPv4, the compressed form for IPv6.
std::string FormatIpAddress(const TIpAddress& pAddress);

}  // namespace qelvar::platform
