/*
 * Checks ParseDaemonList, which splits a comma-separated list into TDaemonAddress host and port
 * pairs and gives any item without a port the default passed as its second argument. It also
 * checks TDaemonAddress::Text, which writes one pair back out, and RandomOrder. Accepted lists are
 * compared whole, and a rejected list must throw std::invalid_argument.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "protocol/DaemonList.h"

namespace qelvar {
namespace {

using ::testing::HasSubstr;

TEST(DaemonList, ReadsHostsWithAndWithoutPorts) {
  // With 783 as the default, "a,b:7830,[::1]" gives a:783, b:7830 and ::1:783. An unbracketed item
  // with two or more colons is taken whole as an address, so in "2001:db8::1:783" the trailing 783
  // stays part of the host.
  struct Case {
    const char* list;
    std::vector<TDaemonAddress> daemons;
  };
  const Case cases[] = {
      {"127.0.0.1", {{"127.0.0.1", 783}}},
      {"a,b:7830,[::1]", {{"a", 783}, {"b", 7830}, {"::1", 783}}},
      {"[::1]:7830,[2001:db8::5]:1", {{"::1", 7830}, {"2001:db8::5", 1}}},
      {"::1", {{"::1", 783}}},  // an IPv6 address without brackets is all address
      {"2001:db8::1:783", {{"2001:db8::1:783", 783}}},
      {"[::ffff:192.0.2.1]:65535", {{"::ffff:192.0.2.1", 65535}}},
      {"fe80::1%eth0,[fe80::2%2]:99", {{"fe80::1%eth0", 783}, {"fe80::2%2", 99}}},
      {" a , b:1\t,\tspam-2.example.org ", {{"a", 783}, {"b", 1}, {"spam-2.example.org", 783}}},
      {"a,a", {{"a", 783}, {"a", 783}}},  // the order is the administrator's, repeats and all
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDaemonList(c.list, 783), c.daemons) << c.list;
}

TEST(DaemonList, RejectsBadItemsNamingThem) {
  // Only a substring of each message is checked. Where the full form is given, it starts with the
  // whole input in single quotes, as in "'a,,b': an empty item".
  struct Case {
    const char* list;
    const char* error;
  };
  const Case cases[] = {
      {"", "no host given"},
      {" \t", "no host given"},
      {"a,,b", "'a,,b': an empty item"},
      {",a", "empty item"},
      {"a,", "empty item"},
      {"a, ,b", "empty item"},
      {"a b", "'a b': a blank inside a host"},
      {"a: 783", "'a: 783': a blank"},
      {"[::1] :783", "a blank"},
      {"a:", "'a:': the port must be a whole number from 1 to 65535"},
      {"a:0", "'a:0': the port"},
      {"a:65536", "the port"},
      {"a:99999999999", "the port"},
      {"a:-1", "the port"},
      {"a:+5", "the port"},
      {"a:7x", "the port"},
      {"[::1]:", "'[::1]:': the port"},
      {"[::1]:0", "the port"},
      {":783", "':783': no host before the port"},
      {"[::1", "'[::1': the '[' has no ']'"},
      {"[::1]x", "only ':' and a port may follow the ']'"},
      {"[::1]783", "only ':' and a port"},
      {"[]", "'[]': brackets hold an IPv6 address"},
      {"[]:783", "brackets hold an IPv6 address"},
      {"[spam.example.org]:783", "brackets hold an IPv6 address"},
      {"[127.0.0.1]", "brackets hold an IPv6 address"},
      {"::1]", "'::1]': a bracket without its partner"},
      {"a[b]", "a bracket without its partner"},
      {"host:1:2", "'host:1:2': a host takes one ':' before its port; an IPv6 address with a port goes in brackets"},
      {"spam.example.org:783:1", "goes in brackets"},
      {"fe80::1%", "goes in brackets"},
  };
  for (const auto& c : cases) {
    // An exception of any type other than std::invalid_argument escapes the loop and fails the
    // test.
    try {
      ParseDaemonList(c.list, 783);
      ADD_FAILURE() << "accepted: " << c.list;
    } catch (const std::invalid_argument& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.error)) << c.list;
    }
  }
}

TEST(DaemonList, NamesDaemonsAsAddressAndPort) {
  // An IPv6 host is bracketed so its colons are not read as the port separator.
  EXPECT_EQ((TDaemonAddress{"127.0.0.1", 783}).Text(), "127.0.0.1:783");
  EXPECT_EQ((TDaemonAddress{"spam.example.org", 7830}).Text(), "spam.example.org:7830");
  EXPECT_EQ((TDaemonAddress{"::1", 7830}).Text(), "[::1]:7830");
}

TEST(DaemonList, RandomOrderKeepsEveryDaemon) {
  // RandomOrder fixes no order, so both lists are sorted by Text before comparing. All nine items,
  // the repeated a included, must come back as often as they went in.
  const auto daemons = ParseDaemonList("a,b,c,d,e,f,g,h,a", 783);
  auto shuffled = RandomOrder(daemons);
  const auto byText = [](const TDaemonAddress& pLeft, const TDaemonAddress& pRight) { return pLeft.Text() < pRight.Text(); };
  std::sort(shuffled.begin(), shuffled.end(), byText);
  auto sorted = daemons;
  std::sort(sorted.begin(), sorted.end(), byText);
  EXPECT_EQ(shuffled, sorted);
}

}  // namespace
}  // namespace qelvar
