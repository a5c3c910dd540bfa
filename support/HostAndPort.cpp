/*
 * Reads one "host[:port]" text into THostAndPort, throwing std::invalid_argument that quotes the
 * text and names the fault. After refusing blanks and control characters, ParseHostAndPort picks
 * the form: a bracketed IPv6 address with an optional port, text without a colon (default port),
 * one colon (host and port), or several colons taken as a bare IPv6 address with the default port.
 * LooksLikeIPv6 checks only the characters; ParsePort checks digits and range.
 */
#include "support/HostAndPort.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace qelvar {
namespace {

[[noreturn]] void BadItem(std::string_view pItem, const std::string& pWhy) {
  throw std::invalid_argument("'" + std::string(pItem) + "': " + pWhy);
}

bool IsBlankOrControl(char pChar) {
  // Every byte up to the space and DEL count; bytes above 0x7F, as in UTF-8 names, pass.
  return static_cast<unsigned char>(pChar) <= ' ' || pChar == '\x7f';
}

int ParsePort(std::string_view pItem, std::string_view pText) {
  int port = 0;
  // from_chars alone would take "-1" as a number and stop quietly at trailing text ("80x" reads
  // 80), so every character must be a digit; a number too large for int fails as out of range.
  const bool digitsOnly =
      !pText.empty() && std::all_of(pText.begin(), pText.end(), [](char c) { return c >= '0' && c <= '9'; });
  const auto [end, error] = std::from_chars(pText.data(), pText.data() + pText.size(), port);
  if (!digitsOnly || error != std::errc() || port < 1 || port > 65535)
    BadItem(pItem, "the port must be a whole number from 1 to 65535");
  return port;
}

// Hexadecimal groups and colons, perhaps an IPv4 tail with full stops, perhaps "%zone". Whether
// it is a valid address is for the resolver to say; this only keeps host names and ports out
// of the place where an IPv6 address belongs.
bool LooksLikeIPv6(std::string_view pText) {
  const std::size_t zone = pText.find('%');
  // Without '%' zone is npos, and npos + 1 wraps to 0, which matches only empty text, so an empty
  // text is refused too.
  if (zone + 1 == pText.size()) return false;  // an empty zone
  const std::string_view address = pText.substr(0, zone);
  return address.find(':') != std::string_view::npos &&
         std::all_of(address.begin(), address.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
         });
}

}  // namespace

THostAndPort ParseHostAndPort(std::string_view pItem, int pDefaultPort) {
  if (std::any_of(pItem.begin(), pItem.end(), IsBlankOrControl)) BadItem(pItem, "a blank inside a host");
  if (pItem.front() == '[') {
    const std::size_t close = pItem.find(']');
    if (close == std::string_view::npos) BadItem(pItem, "the '[' has no ']'");
    // front is '[', so close is at least 1; "[::1]:7830" gives host "::1" and rest ":7830".
    const std::string_view host = pItem.substr(1, close - 1);
    if (!LooksLikeIPv6(host)) BadItem(pItem, "brackets hold an IPv6 address, nothing else");
    const std::string_view rest = pItem.substr(close + 1);
    if (rest.empty()) return {std::string(host), pDefaultPort};
    if (rest.front() != ':') BadItem(pItem, "only ':' and a port may follow the ']'");
    return {std::string(host), ParsePort(pItem, rest.substr(1))};
  }
  if (pItem.find_first_of("[]") != std::string_view::npos) BadItem(pItem, "a bracket without its partner");
  const auto colons = std::count(pItem.begin(), pItem.end(), ':');
  if (colons == 0) return {std::string(pItem), pDefaultPort};
  if (colons == 1) {
    const std::size_t colon = pItem.find(':');
    if (colon == 0) BadItem(pItem, "no host before the port");
    return {std::string(pItem.substr(0, colon)), ParsePort(pItem, pItem.substr(colon + 1))};
  }
  // Two or more colons without brackets: "::1" passes, "host:80:90" is refused.
  if (!LooksLikeIPv6(pItem))
    BadItem(pItem, "a host takes one ':' before its port; an IPv6 address with a port goes in brackets, as in [::1]:783");
  return {std::string(pItem), pDefaultPort};
}

}  // namespace qelvar
