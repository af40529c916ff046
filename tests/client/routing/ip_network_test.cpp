// The strict CIDR rule and the frozen network tables.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/routing/builtin_lists.hpp"
#include "client/routing/ip_network.hpp"

namespace kavlo::routing {
namespace {

namespace ip = boost::asio::ip;

TEST(StrictCidr, AcceptsCanonicalNetworksAndNamesTheFirstBrokenRule) {
  const struct {
    const char* text;
    const char* error;  // nullptr: accepted
  } kCases[] = {
      {"10.0.0.0/8", nullptr},
      {"0.0.0.0/0", nullptr},
      {"1.2.3.4/32", nullptr},
      {"10.0.0.0/+8", nullptr},  // one leading "+" as in any unsigned number
      {"::/0", nullptr},
      {"2001:db8::/32", nullptr},
      {"::ffff:10.0.0.0/104", nullptr},
      {"::1/128", nullptr},
      // The five texts, in check order.
      {"10.0.0.0", "invalid format"},
      {"/8", "invalid format"},
      {"10.0.0.0/", "invalid format"},
      {"", "invalid format"},
      {"300.0.0.0/8", "invalid IP address syntax"},
      {" 10.0.0.0/8", "invalid IP address syntax"},  // nothing is trimmed
      {"010.0.0.0/8", "invalid IP address syntax"},
      {"10.0.0/8", "invalid IP address syntax"},
      {"fe80::1%eth0/64", "invalid IP address syntax"},
      {"example.com/8", "invalid IP address syntax"},
      {"300.0.0.0/x", "invalid IP address syntax"},  // the address is checked first
      {"10.0.0.0/x", "invalid netmask format"},
      {"10.0.0.0/8 ", "invalid netmask format"},
      {"10.0.0.0/256", "invalid netmask format"},
      {"10.0.0.0/-1", "invalid netmask format"},
      {"10.0.0.0/++8", "invalid netmask format"},
      {"10.0.0.0/8/9", "invalid netmask format"},  // split at the first "/"
      {"10.0.0.0/33", "invalid netmask"},
      {"10.0.0.1/33", "invalid netmask"},  // the prefix before the host bits
      {"::/129", "invalid netmask"},
      {"10.0.0.1/8", "IP network address has host bits set"},
      {"2001:db8::1/32", "IP network address has host bits set"},
      {"0.0.0.1/0", "IP network address has host bits set"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = parse_cidr(c.text);
    if (!c.error) {
      ASSERT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(message(r.error()), c.error);
    }
  }
}

// naive_contains is the rule itself: some network of the same family whose
// first prefix bits equal the address's.
bool naive_contains(const std::vector<IpNetwork>& nets, const ip::address& a) {
  for (const auto& n : nets) {
    if (n.contains(a)) return true;
  }
  return false;
}

TEST(IpNetworkTable, AnswersLikeTestingEveryNetwork) {
  // Overlapping, nested, adjacent and repeated networks of both families.
  std::vector<IpNetwork> nets;
  for (const char* t : {"10.0.0.0/8", "10.1.0.0/16", "10.0.0.0/8", "11.0.0.0/8", "192.168.1.0/24",
                        "192.168.2.0/25", "255.255.255.255/32", "0.0.0.0/32", "2001:db8::/32", "2001:db9::/48",
                        "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00/120", "::ffff:0.0.0.0/96"}) {
    nets.push_back(*parse_cidr(t));
  }
  IpNetworkTable::Builder b;
  for (const auto& n : nets) b.insert(n);
  auto table = b.freeze();
  EXPECT_EQ(table.network_count(), 11u);  // the repeat counts once
  EXPECT_EQ(table.interval_count(), 7u);  // adjacent and nested networks merge

  const char* kProbes[] = {"10.0.0.0", "11.255.255.255", "12.0.0.0", "9.255.255.255", "192.168.1.255",
                           "192.168.2.127", "192.168.2.128", "255.255.255.255", "255.255.255.254", "0.0.0.0",
                           "0.0.0.1", "2001:db8:ffff::1", "2001:db9:0:1::", "2001:db9:1::",
                           "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::ffff:10.1.2.3", "::", "10.1.2.3"};
  for (const char* p : kProbes) {
    SCOPED_TRACE(p);
    auto a = ip::make_address(p);
    EXPECT_EQ(table.contains(a), naive_contains(nets, a));
  }
  // An IPv4-mapped address is IPv6: 10.1.2.3 inside, ::ffff:10.1.2.3 only via ::ffff:0:0/96.
  EXPECT_TRUE(table.contains(ip::make_address("10.1.2.3")));
  EXPECT_FALSE(IpNetworkTable().contains(ip::make_address("10.1.2.3")));

  // Random probes against the "CN" list.
  IpNetworkTable::Builder cb;
  std::vector<IpNetwork> cn;
  for (auto t : *builtin_country_networks("CN")) {
    cn.push_back(*parse_cidr(t));
    cb.insert(cn.back());
  }
  auto cn_table = cb.freeze();
  EXPECT_EQ(cn_table.network_count(), 8788u);
  std::mt19937 rng(7);
  int inside = 0;
  for (int i = 0; i < 2000; ++i) {
    // Half the probes are drawn from inside a listed block.
    uint32_t v = rng();
    if (i % 2 == 0) {
      const auto& n = cn[rng() % cn.size()];
      v = n.address.to_v4().to_uint() + (rng() & ((1u << (32 - n.prefix)) - 1));
    }
    const ip::address a = ip::address_v4(v);
    const bool expected = naive_contains(cn, a);
    inside += expected;
    ASSERT_EQ(cn_table.contains(a), expected) << a.to_string();
  }
  EXPECT_GE(inside, 1000);
}

}  // namespace
}  // namespace kavlo::routing
