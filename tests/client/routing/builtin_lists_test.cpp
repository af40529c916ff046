// The built-in data: forms, counts and overlaps, the country lookup and the
// built-in suffix test.

#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/routing/builtin_lists.hpp"
#include "client/routing/ip_network.hpp"

namespace kavlo::routing {
namespace {

TEST(BuiltinLists, CountryListsHaveTheirFormAndCnItsFixedShape) {
  // The six expected codes must come back in exactly this order; only CN has an exact size
  // (checked below), the others need at least 500 entries each.
  const struct {
    const char* code;
    size_t min_entries;
  } kCountries[] = {{"CN", 8788}, {"HK", 500}, {"SG", 500}, {"JP", 500}, {"KR", 500}, {"TW", 500}};
  auto countries = builtin_countries();
  ASSERT_EQ(countries.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(kCountries[i].code);
    EXPECT_EQ(countries[i].code, kCountries[i].code);  // table order
    auto list = countries[i].networks;
    EXPECT_GE(list.size(), kCountries[i].min_entries);
    // prev_last holds the last address of the previous network, so each entry is checked only
    // against the one before it.
    uint64_t prev_last = 0;
    bool first = true;
    for (auto text : list) {
      SCOPED_TRACE(std::string(text));
      auto net = parse_cidr(text);  // also rejects host bits
      ASSERT_TRUE(net);
      ASSERT_TRUE(net->address.is_v4());
      // Every country entry must be IPv4 with a prefix from /8 to /26 inclusive.
      EXPECT_GE(net->prefix, 8);
      EXPECT_LE(net->prefix, 26);
      EXPECT_EQ(net->to_string(), text);  // canonical text
      const uint64_t lo = net->address.to_v4().to_uint();
      const uint64_t hi = lo + (uint64_t{1} << (32 - net->prefix)) - 1;
      // Ascending and disjoint.
      if (!first) {
        // A start above the previous end forbids both overlap and out-of-order entries; adjacent
        // ranges, where lo == prev_last + 1, still pass.
        EXPECT_GT(lo, prev_last);
      }
      first = false;
      prev_last = hi;
    }
  }
  // CN is index 0 by the table order above; its exact size and both end entries are pinned, so any
  // edit to that list shows up here.
  auto cn = countries[0].networks;
  EXPECT_EQ(cn.size(), 8788u);
  EXPECT_EQ(cn.front(), "1.0.1.0/24");
  EXPECT_EQ(cn.back(), "223.255.252.0/23");
}

TEST(BuiltinLists, CountryLookupUpperCasesTheCode) {
  // Lower, mixed and upper case spellings must all reach the same list.
  for (const char* code : {"cn", "Cn", "CN"}) {
    SCOPED_TRACE(code);
    auto list = builtin_country_networks(code);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 8788u);
    // Comparing data() pointers, not contents, shows the lookup hands back a view of the table
    // entry itself.
    EXPECT_EQ(list->data(), builtin_countries()[0].networks.data());  // the static list, not a copy
  }
  EXPECT_TRUE(builtin_country_networks("tw"));
  // Misses cover an unknown code, a three-letter code, the empty string, an embedded space, and a
  // well-formed code absent from the table.
  for (const char* code : {"XX", "CHN", "", "C N", "US"}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(builtin_country_networks(code));
  }
}

TEST(BuiltinLists, DefaultBypassNetworksAreTheSixteenReservedRanges) {
  // The sixteen ranges must appear in exactly this order: twelve IPv4 ranges, then four IPv6 ones.
  const char* kExpected[] = {"192.168.0.0/16", "10.0.0.0/8",   "172.16.0.0/12",   "127.0.0.0/8",
                             "169.254.0.0/16", "224.0.0.0/4",  "240.0.0.0/4",     "100.64.0.0/10",
                             "192.0.0.0/24",   "192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24",
                             "::1/128",        "fc00::/7",     "fe80::/10",       "ff00::/8"};
  ASSERT_EQ(DEFAULT_BYPASS_NETWORKS.size(), 16u);
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(DEFAULT_BYPASS_NETWORKS[i], kExpected[i]);
    // parse_cidr must also accept each entry, the IPv6 ones included, since the text comparison
    // alone would pass a malformed string.
    EXPECT_TRUE(parse_cidr(DEFAULT_BYPASS_NETWORKS[i])) << kExpected[i];
  }
}

// A name as the lists must hold it: lower-case ASCII, 2 to 7 labels, no
// empty label, no wildcard.
bool well_formed(std::string_view name) {
  // The count starts at one and grows by one per dot, so "a.b" counts 2; with empty labels
  // rejected this is the label count.
  size_t labels = 1;
  // An empty name, or a dot at either end, means an empty label at an end; doubled dots are caught
  // in the loop.
  bool empty_label = name.empty() || name.front() == '.' || name.back() == '.';
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '.') {
      ++labels;
      // Two adjacent dots, as in "a..b", make an empty label in the middle.
      if (i + 1 < name.size() && name[i + 1] == '.') empty_label = true;
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  return !empty_label && labels >= 2 && labels <= 7;
}

TEST(BuiltinLists, NameListsHaveTheirCountsFormsAndOverlaps) {
  auto cn = builtin_cn_domain_list();
  auto ad = builtin_ad_domain_list();
  auto force = builtin_force_tunnel_domain_list();
  // The sets drop duplicates, so list size minus set size is the duplicate count: CN has 348
  // entries and 343 distinct names (5 repeats), while the ad and force lists must have none.
  const std::set<std::string_view> cn_set(cn.begin(), cn.end()), ad_set(ad.begin(), ad.end()),
      force_set(force.begin(), force.end());
  EXPECT_EQ(cn.size(), 348u);
  EXPECT_EQ(cn_set.size(), 343u);
  EXPECT_EQ(ad.size(), 204u);
  EXPECT_EQ(ad_set.size(), 204u);
  EXPECT_EQ(force.size(), 88u);
  EXPECT_EQ(force_set.size(), 88u);
  // Every entry is checked, repeats included.
  for (auto list : {cn, ad, force}) {
    for (auto name : list) EXPECT_TRUE(well_formed(name)) << name;
  }
  size_t ad_and_force = 0;
  // contains() yields a bool that adds 1 per name listed in both the ad and force lists; exactly
  // six such names are expected.
  for (auto n : ad_set) ad_and_force += force_set.contains(n);
  EXPECT_EQ(ad_and_force, 6u);
  // No CN name may appear in either other list.
  for (auto n : cn_set) EXPECT_FALSE(ad_set.contains(n) || force_set.contains(n)) << n;
  EXPECT_TRUE(cn_set.contains("baidu.com"));
  EXPECT_TRUE(ad_set.contains("doubleclick.net"));
  EXPECT_TRUE(force_set.contains("github.com"));
  // google-analytics.com is one of the six shared names, which is why both its force and ad
  // verdicts are true in the suffix cases below.
  EXPECT_TRUE(ad_set.contains("google-analytics.com") && force_set.contains("google-analytics.com"));
}

TEST(BuiltinLists, SuffixTestMatchesOnLabelBoundariesByteForByte) {
  const struct {
    const char* host;
    bool cn, force, ad;
  } kCases[] = {
      {"baidu.com", true, false, false},
      {"www.baidu.com", true, false, false},
      {"a.b.c.d.baidu.com", true, false, false},
      {"notbaidu.com", false, false, false},   // no label boundary
      {"baidu.com.", false, false, false},     // trailing dot
      {"Baidu.com", false, false, false},      // no case folding
      {"WWW.BAIDU.COM", false, false, false},
      {"com", false, false, false},
      {"", false, false, false},
      {".baidu.com", true, false, false},      // empty first label, then baidu.com
      {"github.com", false, true, false},
      {"api.github.com", false, true, false},
      {"doubleclick.net", false, false, true},
      {"ad.doubleclick.net", false, false, true},
      {"google-analytics.com", false, true, true},
      {"ssl.google-analytics.com", false, true, true},
  };
  // Every host runs through all three tests, so a host meant to match one list is also checked to
  // miss the other two.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_builtin_china_domain(c.host), c.cn);
    EXPECT_EQ(is_builtin_force_tunnel_domain(c.host), c.force);
    EXPECT_EQ(is_builtin_ad_domain(c.host), c.ad);
  }
}

// naive_suffix_in is the rule written out: the host, then the text after
// every ".", each looked up in the whole list.
bool naive_suffix_in(std::span<const std::string_view> list, std::string_view host) {
  // The reference builds a fresh set on every call; it is meant to be plain, not fast.
  const std::set<std::string_view> names(list.begin(), list.end());
  if (names.contains(host)) return true;
  // For "a.b.c" this tries "b.c" and then "c"; a leading dot yields the whole rest, and a trailing
  // dot yields an empty suffix.
  for (size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
    if (names.contains(host.substr(dot + 1))) return true;
  }
  return false;
}

TEST(BuiltinLists, SuffixTestOfVeryLongHostsKeepsItsVerdicts) {
  // Each set's longest name sits right at the bound of the suffixes looked up.
  const struct {
    std::span<const std::string_view> list;
    bool (*test)(std::string_view);
  } kSets[] = {{builtin_cn_domain_list(), is_builtin_china_domain},
               {builtin_ad_domain_list(), is_builtin_ad_domain},
               {builtin_force_tunnel_domain_list(), is_builtin_force_tunnel_domain}};
  for (const auto& set : kSets) {
    // Strict > keeps the first name of the greatest length when several tie.
    std::string longest;
    for (auto n : set.list) {
      if (n.size() > longest.size()) longest = n;
    }
    SCOPED_TRACE(longest);
    // Dropping the first label turns "x.y.z" into "y.z"; every listed name has a dot, as
    // well_formed above demands.
    const std::string cut = longest.substr(longest.find('.') + 1);  // a shorter suffix, maybe listed too
    // The hosts put listed names behind a label boundary, glue them on with no boundary, and
    // surround them and the cut suffix with 70000 dots or letters, far longer than any listed
    // name.
    for (const std::string& host :
         {longest, "w." + longest, "w" + longest, std::string(70000, '.') + longest, std::string(70000, 'a') + "." + longest,
          std::string(70000, 'a') + longest, longest + std::string(70000, '.'), std::string(70000, 'a') + "." + cut,
          std::string(70000, 'a') + cut, std::string(70000, '.')}) {
      SCOPED_TRACE(host.size());
      // Whatever the plain rule answers, the built-in test must answer the same, whether true or
      // false.
      EXPECT_EQ(set.test(host), naive_suffix_in(set.list, host));
    }
    // "w." plus a listed name always follows a label boundary, so it must match in every set.
    EXPECT_TRUE(set.test("w." + longest));
  }
}

TEST(BuiltinLists, ConcurrentFirstUsesSeeOneBuiltSet) {
  // Whichever thread comes first builds the set; all see the same answers.
  std::vector<std::thread> threads;
  std::atomic<int> hits{0};
  // Eight threads start at once, so several may be the first caller of each test.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      hits += is_builtin_force_tunnel_domain("www.youtube.com");
      hits += is_builtin_ad_domain("x.criteo.com");
      hits += is_builtin_china_domain("m.jd.com");
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads times three true verdicts each gives 24, so every call on every thread matched.
  EXPECT_EQ(hits.load(), 24);
}

}  // namespace
}  // namespace kavlo::routing
