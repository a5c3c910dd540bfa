/*
 * Tests ParseIpNetworks, which reads a comma-separated list of single addresses and prefix
 * networks, and NetworksContain, which checks a peer address against that list. Spaces around
 * items are allowed, but any malformed item makes the whole list throw std::invalid_argument. An
 * IPv4 peer written as an IPv4-mapped IPv6 address matches the IPv4 entries.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/IpNetworks.h"

namespace qelvar {
namespace {

// A bad address fails the test but still returns a default address, so the other cases in the loop
// go on running.
platform::TIpAddress Address(const std::string& pText) {
  const auto address = platform::ParseIpAddress(pText);
  EXPECT_TRUE(address) << pText;
  return address.value_or(platform::TIpAddress{});
}

TEST(IpNetworks, PeersInAndOutOfTheList) {
  const auto networks = ParseIpNetworks(" 127.0.0.1 ,::1, 10.0.0.0/8,192.168.7.0/23 ,2001:db8::/32");
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},     {"127.0.0.2", false},    {"::1", true},          {"::2", false},
      {"10.255.1.2", true},    {"11.0.0.1", false},     {"192.168.6.9", true},  {"192.168.8.1", false},
      {"2001:db8:ffff::1", true}, {"2001:db9::1", false},
      // An IPv4 peer on an IPv6 socket arrives mapped; it is the same peer.
      {"::ffff:10.1.2.3", true}, {"::ffff:127.0.0.1", true}, {"::ffff:11.1.2.3", false},
  };
  for (const auto& [peer, allowed] : cases) EXPECT_EQ(NetworksContain(networks, Address(peer)), allowed) << peer;
}

TEST(IpNetworks, EverythingAndNothingBetween) {
  EXPECT_TRUE(NetworksContain(ParseIpNetworks("0.0.0.0/0"), Address("203.0.113.9")));
  EXPECT_FALSE(NetworksContain(ParseIpNetworks("0.0.0.0/0"), Address("2001:db8::1")));
  EXPECT_TRUE(NetworksContain(ParseIpNetworks("::/0"), Address("2001:db8::1")));
}

TEST(IpNetworks, ListsThatAreRefused) {
  // Refused lists include empty items, a trailing or doubled comma, host names, prefixes out of
  // range or malformed, brackets, zone suffixes, wildcards and blank-separated items.
  for (const char* text : {"", " ", ",", "127.0.0.1,", ",::1", "127.0.0.1,,::1", "localhost", "127.0.0.1/33", "::1/129",
                           "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8x", "1.2.3", "1.2.3.4.5", "[::1]", "fe80::1%eth0", "*",
                           "127.0.0.1 ::1"}) {
    EXPECT_THROW(ParseIpNetworks(text), std::invalid_argument) << "\"" << text << "\"";
  }
}

}  // namespace
}  // namespace qelvar
