// The DNS cache with an injected clock: expiry, making room, the DNS proxy's
// reads, the sweep and the address order.

#include <atomic>
#include <chrono>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/routing/dns_cache.hpp"
#include "client/routing/dns_resolver.hpp"
#include "routing_test_support.hpp"

namespace kavlo::routing {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using testing::LogCapture;

// ManualClock starts far from the clock's zero and moves only when told.
struct ManualClock {
  // The counter sits behind a shared pointer so every function from fn() reads the same value as
  // advance() changes it; it starts at 1000 hours in nanoseconds, 3.6e15, so stepping back 5 s
  // stays positive.
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(int64_t{1000} * 3600 * 1000000000);
  DnsClock fn() const {
    // The lambda captures the shared pointer by value, so the DnsClock keeps its own share of the
    // counter.
    return [ns = ns] { return DnsClockPoint(std::chrono::nanoseconds(ns->load())); };
  }
  // A negative duration moves the clock back.
  void advance(std::chrono::nanoseconds d) { *ns += d.count(); }
};

std::vector<ip::address> addrs(std::initializer_list<const char*> texts) {
  std::vector<ip::address> out;
  for (auto t : texts) out.push_back(ip::make_address(t));
  return out;
}

// probe returns nothing for expired entries, so the result holds only unexpired names.
std::set<std::string> names_alive(const DnsCache& c, std::initializer_list<const char*> candidates) {
  std::set<std::string> out;
  for (auto n : candidates) {
    if (c.probe(n)) out.insert(n);
  }
  return out;
}

TEST(DnsCache, AnEntryExpiresWhenItsLifetimeHasPassed) {
  ManualClock clock;
  // The cache is on and holds up to 10 entries; the injected clock drives every expiry check.
  DnsCache c(true, 10, 14400s, clock.fn());
  c.insert("a.test", addrs({"192.0.2.1"}), 10s);
  clock.advance(-5s);  // a clock reading before the insert counts as no time passed
  EXPECT_TRUE(c.lookup("a.test"));
  // Back 5 s, then forward 5 s plus 9999 ms: 9.999 s have passed, still under the 10 s lifetime.
  clock.advance(5s + 9999ms);
  EXPECT_TRUE(c.lookup("a.test"));
  // An entry is alive only while elapsed time is strictly below its lifetime.
  clock.advance(1ms);  // elapsed == ttl
  EXPECT_FALSE(c.lookup("a.test"));
  EXPECT_FALSE(c.probe("a.test"));
  EXPECT_EQ(c.size(), 1u);  // expired entries stay until a sweep or room-making
  // cleanup returns how many entries it removed.
  EXPECT_EQ(c.cleanup(), 1u);
  EXPECT_EQ(c.size(), 0u);

  c.insert("zero.test", addrs({"192.0.2.1"}), 0s);  // expired from the start
  EXPECT_FALSE(c.lookup("zero.test"));
  EXPECT_FALSE(c.remaining_ttl("zero.test"));
}

TEST(DnsCache, MakingRoomDropsExpiredEntriesFirstThenTheOldest) {
  // a, b and c go in 100 ms apart, so a is always the oldest, then 2 s pass and k.last goes in;
  // re-inserting b into a full cache still evicts a, leaving {b, c}, so room is made before the
  // existing name is replaced.
  const struct {
    const char* name;
    size_t max;
    bool expire_b;                   // b lives 1 s, and 2 s pass before the last insert
    const char* last;                // the name inserted last
    std::set<std::string> present;   // alive names afterwards
    size_t size;
  } kCases[] = {
      {"full: the oldest goes", 3, false, "d", {"b", "c", "d"}, 3},
      {"an expired entry goes instead", 3, true, "d", {"a", "c", "d"}, 3},
      {"re-inserting still evicts the oldest", 3, false, "b", {"b", "c"}, 2},
      {"re-inserting the oldest", 3, false, "a", {"a", "b", "c"}, 3},
      {"max 1 empties the map", 1, false, "d", {"d"}, 1},
      {"max 0 never evicts alive entries", 0, false, "d", {"a", "b", "c", "d"}, 4},
      {"max 0 still drops expired entries", 0, true, "d", {"a", "c", "d"}, 3},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    ManualClock clock;
    DnsCache c(true, k.max, 14400s, clock.fn());
    for (const char* n : {"a", "b", "c"}) {
      c.insert(n, addrs({"192.0.2.1"}), std::string_view(n) == "b" && k.expire_b ? 1s : 100s);
      clock.advance(100ms);
    }
    // When expire_b is set, b was inserted at +100 ms with a 1 s lifetime and has expired after
    // this jump.
    clock.advance(2s);
    c.insert(k.last, addrs({"192.0.2.9"}), 100s);
    EXPECT_EQ(names_alive(c, {"a", "b", "c", "d"}), k.present);
    // size counts expired entries as well, so it shows whether room-making actually removed
    // something.
    EXPECT_EQ(c.size(), k.size);
  }
}

TEST(DnsCache, TheProxyReadsSkipFailuresEmptyEntriesAndOtherCases) {
  LogCapture log;
  ManualClock clock;
  DnsCache c(true, 10, 14400s, clock.fn());
  c.insert_failure("fail.test");
  c.insert("empty.test", {}, 100s);
  c.insert("Case.test", addrs({"192.0.2.1", "2001:db8::1"}), 100s);
  // Names that differ only in case are two separate entries.
  c.insert("case.test", addrs({"192.0.2.2"}), 100s);

  // lookup gives nothing for a failure entry or an entry with no addresses, while probe still
  // returns the failure entry.
  EXPECT_FALSE(c.lookup("fail.test"));
  EXPECT_FALSE(c.remaining_ttl("fail.test"));
  auto f = c.probe("fail.test");  // the resolver sees the failure
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->failed);
  EXPECT_FALSE(c.lookup("empty.test"));
  EXPECT_EQ(c.lookup("Case.test"), addrs({"192.0.2.1", "2001:db8::1"}));
  EXPECT_EQ(c.lookup("case.test"), addrs({"192.0.2.2"}));
  // Matching is byte for byte, so "CASE.test" finds neither entry.
  EXPECT_FALSE(c.lookup("CASE.test"));
  // Only the two hits are logged under this target; the failure, empty and unknown-case reads
  // write nothing.
  EXPECT_EQ(log.with_target("kavlo::dns_cache"),
            (std::vector<std::string>{"DEBUG DNS cache hit for Case.test (2 addresses)",
                                      "DEBUG DNS cache hit for case.test (1 addresses)"}));

  // A failure stays 30 s: kept by a sweep just before, gone at the first after.
  clock.advance(29999ms);
  EXPECT_EQ(c.cleanup(), 0u);
  EXPECT_TRUE(c.probe("fail.test"));
  clock.advance(1ms);
  EXPECT_EQ(c.cleanup(), 1u);
  EXPECT_FALSE(c.probe("fail.test"));
  EXPECT_TRUE(log.has("DEBUG kavlo::dns_cache: DNS cache cleanup: removed 1 expired entries"));
}

TEST(DnsCache, RemainingLifetimeIsWholeSecondsAndAtLeastThirty) {
  ManualClock clock;
  // The default lifetime is the largest 64-bit count of seconds, passed through
  // saturating_seconds.
  DnsCache c(true, 10, saturating_seconds(std::numeric_limits<uint64_t>::max()), clock.fn());
  c.insert("a.test", addrs({"192.0.2.1"}), 200s);
  clock.advance(99600ms);
  // Remaining time is floored to whole seconds: 200 s minus 99.6 s leaves 100.4 s, reported as
  // 100.
  EXPECT_EQ(c.remaining_ttl("a.test"), 100u);  // 100.4 s left
  clock.advance(88s);
  // 12.4 s would floor to 12 but is raised to the floor of 30.
  EXPECT_EQ(c.remaining_ttl("a.test"), 30u);  // 12.4 s left
  clock.advance(12399ms);
  EXPECT_EQ(c.remaining_ttl("a.test"), 30u);  // 1 ms left
  clock.advance(1ms);
  // Once elapsed reaches the full 200 s, nothing comes back, not 30.
  EXPECT_FALSE(c.remaining_ttl("a.test"));

  // A default lifetime of 2^64-1 seconds saturates: alive, and the
  // remainder saturates at 32 bits.
  c.insert_default_ttl("long.test", addrs({"192.0.2.1"}), std::nullopt);
  // A hundred years of hours still leaves the saturated default lifetime far from used up.
  clock.advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_TRUE(c.lookup("long.test"));
  EXPECT_EQ(c.remaining_ttl("long.test"), std::numeric_limits<uint32_t>::max());
  // saturating_seconds clamps to DnsDuration::max() instead of overflowing, and passes small
  // counts through unchanged.
  EXPECT_EQ(saturating_seconds(std::numeric_limits<uint64_t>::max()), DnsDuration::max());
  EXPECT_EQ(saturating_seconds(14400), DnsDuration(14400s));
}

TEST(DnsCache, DisabledKeepsNothing) {
  LogCapture log;
  ManualClock clock;
  // The first constructor argument, false, turns the cache off.
  DnsCache c(false, 10, 14400s, clock.fn());
  c.insert("a.test", addrs({"192.0.2.1"}), 100s);
  c.insert_default_ttl("b.test", addrs({"192.0.2.1"}), std::nullopt);
  c.insert_failure("c.test");
  EXPECT_EQ(c.size(), 0u);
  EXPECT_FALSE(c.lookup("a.test"));
  EXPECT_FALSE(c.probe("c.test"));
  EXPECT_FALSE(c.remaining_ttl("a.test"));
  EXPECT_EQ(c.cleanup(), 0u);
  // A disabled cache writes no log lines at all.
  EXPECT_TRUE(log.all().empty());
}

TEST(DnsCache, Ipv4FirstKeepsTheOrderWithinEachFamily) {
  auto eps = [](std::initializer_list<const char*> texts) {
    std::vector<ip::tcp::endpoint> out;
    for (auto t : texts) out.emplace_back(ip::make_address(t), 80);
    return out;
  };
  const auto input = eps({"2001:db8::a", "192.0.2.1", "2001:db8::b", "192.0.2.2"});
  // IPv4 addresses move to the front, and within each family the input order stays: .1 before .2,
  // ::a before ::b.
  EXPECT_EQ(sort_addresses_ipv4_first(true, input), eps({"192.0.2.1", "192.0.2.2", "2001:db8::a", "2001:db8::b"}));
  // Without the preference the input comes back unchanged.
  EXPECT_EQ(sort_addresses_ipv4_first(false, input), input);
  EXPECT_EQ(sort_addresses_ipv4_first(true, eps({"::ffff:192.0.2.1", "192.0.2.1"})),
            eps({"192.0.2.1", "::ffff:192.0.2.1"}));  // a mapped address is IPv6
}

}  // namespace
}  // namespace kavlo::routing
