// The resolver against scripted nameservers on loopback. The system lookup is
// always injected, except for "localhost" and literals.

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "client/routing/dns_resolver.hpp"
#include "core/endpoint_text.hpp"
#include "fake_nameserver.hpp"
#include "routing_test_support.hpp"

namespace kavlo::routing {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using testing::answer;
using testing::FakeNameserver;
using testing::LogCapture;
using testing::Outgoing;
using testing::Received;
using testing::Rec;
using testing::run_on;

// endpoint_text brackets IPv6 hosts, as in "[2001:db8::a]:443".
std::vector<std::string> texts(const std::vector<ip::tcp::endpoint>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) out.push_back(endpoint_text(e));
  return out;
}

// SystemStub answers for the system lookup and counts its calls.
struct SystemStub {
  // The counter is shared, so each lookup function handed out counts into the same value the test
  // reads.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  SystemLookup lookup(Result<std::vector<ip::address>> result) const {
    // The lookup ignores host and port and returns the same result on every call, counting each
    // call.
    return [calls = calls, result](const std::string&, uint16_t) {
      ++*calls;
      return result;
    };
  }
};

std::vector<ip::address> addrs(std::initializer_list<const char*> t) {
  std::vector<ip::address> out;
  for (auto a : t) out.push_back(ip::make_address(a));
  return out;
}

class Resolver : public ::testing::Test {
 protected:
  // stop: the clean-up task never ends by itself.
  ~Resolver() override {
    pool_.stop();
    pool_.join();
  }

  // By default the system lookup fails, the cache is on and IPv4 comes first; tests override only
  // what they need.
  std::shared_ptr<DnsResolver> make(std::vector<ip::udp::endpoint> nameservers,
                                    Result<std::vector<ip::address>> system = Error("no system lookup here"),
                                    bool cache = true, bool prefer_ipv4 = true) {
    DnsResolverSettings s;
    s.cache_enabled = cache;
    s.prefer_ipv4 = prefer_ipv4;
    s.nameservers = std::move(nameservers);
    DnsResolverHooks h;
    // A short attempt timeout and retry step keep the three-attempt paths quick; the real values
    // are checked in ResolverTimings.
    h.attempt_timeout = 150ms;
    h.retry_step = 10ms;
    h.system_lookup = system_.lookup(std::move(system));
    // The resolver reads time from now_ns_, so a test moves cache expiry by adding to it rather
    // than by waiting.
    h.clock = [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_ns_.load())); };
    return DnsResolver::create(std::move(s), pool_.get_executor(), std::move(h));
  }
  Result<std::vector<ip::tcp::endpoint>> resolve(DnsResolver& r, std::string host, uint16_t port = 80) {
    // run_on runs the resolve on the pool and waits for its result.
    return run_on(pool_, r.resolve(std::move(host), port));
  }

  boost::asio::thread_pool pool_{4};
  SystemStub system_;
  std::atomic<int64_t> now_ns_{int64_t{1000} * 3600 * 1000000000};
};

TEST_F(Resolver, ReadsTheARecordsBehindACnameAndCachesThem) {
  LogCapture log;
  FakeNameserver ns([](const Received& q, size_t) {
    // The answer carries a CNAME record and then two A records with lifetimes of 300 s and 60 s.
    return std::vector<Outgoing>{{answer(q.bytes, 0, {{.cname = true}, {"192.0.2.1", 300}, {"192.0.2.2", 60}})}};
  });
  auto r = make({ns.endpoint()});
  const auto server = endpoint_text(ns.endpoint());
  auto first = resolve(*r, "example.test", 443);
  ASSERT_TRUE(first) << first.error().message();
  // Each address takes the requested port; the cached answer below is given port 80 instead.
  EXPECT_EQ(texts(*first), (std::vector<std::string>{"192.0.2.1:443", "192.0.2.2:443"}));
  auto again = resolve(*r, "example.test", 80);
  ASSERT_TRUE(again);
  EXPECT_EQ(texts(*again), (std::vector<std::string>{"192.0.2.1:80", "192.0.2.2:80"}));

  auto got = ns.received();
  ASSERT_EQ(got.size(), 1u);  // the second answer came from the cache
  // The one query on the wire is a plain A query for the name, carrying the ID the server saw.
  EXPECT_EQ(got[0].bytes, dns::build_dns_a_query(got[0].id, "example.test"));
  // The cached lifetime is the smallest record lifetime: min(300, 60) = 60 s.
  EXPECT_EQ(r->cache().remaining_ttl("example.test"), 60u);
  EXPECT_EQ(*system_.calls, 0);
  EXPECT_EQ(log.with_target("kavlo::dns_cache"),
            (std::vector<std::string>{"INFO DnsResolver using custom nameservers: [" + server + "]",
                                      "DEBUG DNS resolved example.test via " + server + " (2 addresses, TTL 60s)",
                                      "DEBUG DNS cache hit for example.test (2 addresses)"}));
}

TEST_F(Resolver, AnErrorAnswerEndsThatNameserverAtOnce) {
  LogCapture log;
  FakeNameserver nx([](const Received& q, size_t) {
    // An answer with RCODE 3 and no records.
    return std::vector<Outgoing>{{answer(q.bytes, 3, {})}};
  });
  FakeNameserver good([](const Received& q, size_t) {
    return std::vector<Outgoing>{{answer(q.bytes, 0, {{"192.0.2.5", 30}})}};
  });
  // nx is listed first; its error answer sends the resolver straight to the second nameserver.
  auto r = make({nx.endpoint(), good.endpoint()});
  auto eps = resolve(*r, "nx.test");
  ASSERT_TRUE(eps);
  EXPECT_EQ(texts(*eps), std::vector<std::string>{"192.0.2.5:80"});
  EXPECT_EQ(nx.received().size(), 1u);  // no retry after an answer
  EXPECT_TRUE(log.has("DEBUG kavlo::dns_cache: Nameserver " + endpoint_text(nx.endpoint()) +
                      " failed for nx.test: DNS response error: RCODE=3"));
}

TEST_F(Resolver, SilenceCostsThreeAttemptsThenTheSystemAnswers) {
  LogCapture log;
  FakeNameserver ns;
  auto r = make({ns.endpoint()}, addrs({"192.0.2.7"}));
  auto eps = resolve(*r, "quiet.test");
  ASSERT_TRUE(eps) << eps.error().message();
  EXPECT_EQ(texts(*eps), std::vector<std::string>{"192.0.2.7:80"});
  // With the only nameserver silent for all three attempts, the system lookup is asked exactly
  // once.
  EXPECT_EQ(*system_.calls, 1);

  auto got = ns.received();
  ASSERT_EQ(got.size(), 3u);
  // Each attempt from a new socket with a new, unpredictable ID.
  EXPECT_EQ(std::set<uint16_t>({got[0].from_port, got[1].from_port, got[2].from_port}).size(), 3u);
  EXPECT_EQ(std::set<uint16_t>({got[0].id, got[1].id, got[2].id}).size(), 3u);
  const auto server = endpoint_text(ns.endpoint());
  const auto lines = log.with_target("kavlo::dns_cache");
  ASSERT_GE(lines.size(), 4u);
  // Only the last three lines are compared, since the nameserver line is logged earlier.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{
                "DEBUG Nameserver " + server + " failed for quiet.test: Nameserver " + server +
                    " failed after 3 attempts — last: timeout (0s)",
                "DEBUG All custom nameservers failed for quiet.test, falling back to system resolver",
                "DEBUG DNS cache miss for quiet.test, performing lookup"}));
}

TEST_F(Resolver, DatagramsThatDoNotAnswerTheQueryAreDropped) {
  // Bytes from 12 on skip the 12-byte DNS header, leaving the question section for another name.
  const Bytes other_question = dns::build_dns_a_query(0, "evil.test");
  const Bytes other_q_section(other_question.begin() + 12, other_question.end());
  const struct {
    const char* name;
    std::function<Outgoing(const Received&)> forge;
  } kForgeries[] = {
      {"from another port", [](const Received& q) { return Outgoing{answer(q.bytes, 0, {{"203.0.113.66", 14400}}), true}; }},
      {"with another ID", [](const Received& q) { return Outgoing{answer(q.bytes, 0, {{"203.0.113.66", 14400}}, q.id ^ 1)}; }},
      {"for another question",
       [&](const Received& q) { return Outgoing{answer(q.bytes, 0, {{"203.0.113.66", 14400}}, -1, &other_q_section)}; }},
      {"a name error with another ID", [](const Received& q) { return Outgoing{answer(q.bytes, 3, {}, q.id ^ 0x8000)}; }},
  };
  for (const auto& f : kForgeries) {
    SCOPED_TRACE(f.name);
    FakeNameserver ns([&](const Received& q, size_t) {
      // The forgery arrives first; the genuine answer follows.
      return std::vector<Outgoing>{f.forge(q), {answer(q.bytes, 0, {{"192.0.2.1", 100}})}};
    });
    auto r = make({ns.endpoint()});
    auto eps = resolve(*r, "bank.test");
    ASSERT_TRUE(eps) << eps.error().message();
    // Only the genuine address reaches the result and the cache.
    EXPECT_EQ(texts(*eps), std::vector<std::string>{"192.0.2.1:80"});
    EXPECT_EQ(r->cache().lookup("bank.test"), addrs({"192.0.2.1"}));
    // The resolver waits on the same query instead of asking again, so the server sees a single
    // query.
    EXPECT_EQ(ns.received().size(), 1u);
  }
}

TEST_F(Resolver, AnswersWithTheQuestionInOtherCaseCount) {
  FakeNameserver ns([](const Received& q, size_t) {
    Bytes upper = q.bytes;
    // Every ASCII letter from byte 12 on is upper-cased, so the echoed question differs from the
    // query in case only, and the answer must still be accepted.
    for (size_t i = 12; i < upper.size(); ++i) {
      if (upper[i] >= 'a' && upper[i] <= 'z') upper[i] = static_cast<uint8_t>(upper[i] - 32);
    }
    return std::vector<Outgoing>{{answer(upper, 0, {{"192.0.2.3", 100}})}};
  });
  auto r = make({ns.endpoint()});
  auto eps = resolve(*r, "mixed.test");
  ASSERT_TRUE(eps);
  EXPECT_EQ(texts(*eps), std::vector<std::string>{"192.0.2.3:80"});
}

TEST_F(Resolver, FailuresAreRememberedForThirtySeconds) {
  LogCapture log;
  FakeNameserver ns([](const Received& q, size_t) {
    return std::vector<Outgoing>{{answer(q.bytes, 3, {})}};
  });
  // The nameserver answers RCODE 3 and the system lookup fails too, so the failure is remembered.
  auto r = make({ns.endpoint()}, Error("Name or service not known"));
  auto first = resolve(*r, "gone.test");
  ASSERT_FALSE(first);
  // The caller gets the system lookup's message.
  EXPECT_EQ(first.error().message(), "Name or service not known");
  EXPECT_TRUE(log.has("WARN kavlo::dns_cache: DNS lookup failed for gone.test: Name or service not known"));

  now_ns_ += 10500000000;  // 10.5 s later: no traffic, 20 s left
  auto cached = resolve(*r, "gone.test");
  ASSERT_FALSE(cached);
  // 30 s minus 10.5 s leaves 19.5 s, reported as 20s.
  EXPECT_EQ(cached.error().message(), "DNS lookup failed for gone.test: cached failure (TTL 20s remaining)");
  EXPECT_TRUE(log.has("DEBUG kavlo::dns_cache: DNS negative cache hit for gone.test (recently failed)"));
  // The cached failure causes no query and no system call.
  EXPECT_EQ(ns.received().size(), 1u);
  EXPECT_EQ(*system_.calls, 1);

  // 10.5 s plus 19.5 s makes 30 s: the failure has expired, so both the nameserver and the system
  // lookup are asked again.
  now_ns_ += 19500000000;  // 30 s after the failure it is tried again
  EXPECT_FALSE(resolve(*r, "gone.test"));
  EXPECT_EQ(ns.received().size(), 2u);
  EXPECT_EQ(*system_.calls, 2);
  EXPECT_FALSE(resolve(*r, "Gone.test"));  // another name for the cache
  EXPECT_EQ(*system_.calls, 3);
}

TEST_F(Resolver, AnEmptySystemAnswerIsAFailure) {
  // With no nameservers only the system lookup is asked, and it returns an empty list.
  auto r = make({}, std::vector<ip::address>{});
  auto eps = resolve(*r, "empty.test");
  ASSERT_FALSE(eps);
  EXPECT_EQ(eps.error().message(), "No addresses found for empty.test");
  // The empty answer is cached as a failure, not as an entry without addresses.
  EXPECT_TRUE(r->cache().probe("empty.test")->failed);
}

TEST_F(Resolver, WithTheCacheOffEveryResolveAsks) {
  FakeNameserver ns([](const Received& q, size_t) {
    return std::vector<Outgoing>{{answer(q.bytes, 0, {{"192.0.2.1", 100}})}};
  });
  // With the cache off, a nameserver that answers is still asked on every resolve.
  auto r = make({ns.endpoint()}, Error("down"), /*cache=*/false);
  EXPECT_TRUE(resolve(*r, "a.test"));
  EXPECT_TRUE(resolve(*r, "a.test"));
  EXPECT_EQ(ns.received().size(), 2u);
  EXPECT_EQ(r->cache().size(), 0u);

  // No nameservers and a failing system lookup: each resolve reaches the system lookup.
  auto without = make({}, Error("down"), /*cache=*/false);
  EXPECT_FALSE(resolve(*without, "zz"));
  EXPECT_FALSE(resolve(*without, "zz"));
  EXPECT_EQ(*system_.calls, 2);  // the failure was not remembered
}

TEST_F(Resolver, SystemAnswersAreSortedButCachedInTheirOrder) {
  const auto system = addrs({"2001:db8::a", "192.0.2.1", "2001:db8::b", "192.0.2.2"});
  for (bool prefer : {true, false}) {
    SCOPED_TRACE(prefer);
    auto r = make({}, system, true, prefer);
    auto eps = resolve(*r, "both.test", 443);
    ASSERT_TRUE(eps);
    // With the preference, IPv4 comes first in each family's original order; without it the system
    // order is kept.
    EXPECT_EQ(texts(*eps), prefer ? (std::vector<std::string>{"192.0.2.1:443", "192.0.2.2:443", "[2001:db8::a]:443",
                                                               "[2001:db8::b]:443"})
                                  : (std::vector<std::string>{"[2001:db8::a]:443", "192.0.2.1:443",
                                                               "[2001:db8::b]:443", "192.0.2.2:443"}));
    // The cache keeps the system order either way; sorting touches only the returned endpoints.
    EXPECT_EQ(r->cache().lookup("both.test"), system);
    EXPECT_EQ(r->cache().remaining_ttl("both.test"), 14400u);  // the default lifetime
  }
}

TEST_F(Resolver, AnIpv6NameserverIsAskedFromAnIpv6Socket) {
  FakeNameserver ns([](const Received& q, size_t) {
    return std::vector<Outgoing>{{answer(q.bytes, 0, {{"192.0.2.6", 100}})}};
  }, /*v6=*/true);
  LogCapture log;
  auto r = make({ns.endpoint()});
  // The nameserver list is logged with the IPv6 address in brackets.
  EXPECT_TRUE(log.has("INFO kavlo::dns_cache: DnsResolver using custom nameservers: [[::1]:" +
                      std::to_string(ns.endpoint().port()) + "]"));
  auto eps = resolve(*r, "six.test");
  ASSERT_TRUE(eps) << eps.error().message();
  EXPECT_EQ(texts(*eps), std::vector<std::string>{"192.0.2.6:80"});
}

TEST_F(Resolver, CleanupSweepsAtOnceWhenStarted) {
  LogCapture log;
  auto r = make({});
  // After the 2 s step below only old.test, with its 1 s lifetime, has expired.
  r->cache().insert("old.test", addrs({"192.0.2.1"}), 1s);
  r->cache().insert("new.test", addrs({"192.0.2.1"}), 100s);
  now_ns_ += 2000000000;
  // The first sweep runs as soon as the task starts, with no wait for a period.
  spawn_dns_cache_cleanup(r, pool_.get_executor());
  // The line is logged after the sweep, on the pool's thread: wait for it, not for the size.
  const char* line = "DEBUG kavlo::dns_cache: DNS cache cleanup: removed 1 expired entries";
  // Polls up to 500 times every 2 ms, about one second in all.
  for (int i = 0; i < 500 && !log.has(line); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(r->cache().size(), 1u);
  EXPECT_TRUE(log.has(line));
}

TEST(SystemLookup, GivesEachAddressOnce) {
  // The real system lookup runs here; nothing is injected.
  auto local = system_address_lookup("localhost", 80);
  ASSERT_TRUE(local) << local.error().message();
  ASSERT_FALSE(local->empty());
  std::set<ip::address> seen;
  for (const auto& a : *local) {
    EXPECT_TRUE(a.is_loopback()) << a.to_string();
    // set::insert gives false for an address already seen.
    EXPECT_TRUE(seen.insert(a).second) << "twice: " << a.to_string();
  }
  // A literal comes back as itself, and the bracketed "[::1]" form is accepted.
  EXPECT_EQ(*system_address_lookup("127.0.0.1", 0), addrs({"127.0.0.1"}));
  EXPECT_EQ(*system_address_lookup("[::1]", 0), addrs({"::1"}));
  // A name with an embedded NUL byte fails rather than being cut short at the NUL.
  EXPECT_FALSE(system_address_lookup(std::string("local\0host", 10), 0));
}

// The real waits: 3 s per attempt, 200 ms before the second and 400 ms
// before the third. The nameserver answers only the third attempt.
TEST(ResolverTimings, AttemptsWaitThreeSecondsAndPauseTwoAndFourHundredMilliseconds) {
  boost::asio::thread_pool pool(2);
  FakeNameserver ns([](const Received& q, size_t index) {
    // index counts the queries received so far; the first two get no reply.
    if (index < 2) return std::vector<Outgoing>{};
    return std::vector<Outgoing>{{answer(q.bytes, 0, {{"192.0.2.8", 100}})}};
  });
  DnsResolverSettings s;
  s.nameservers = {ns.endpoint()};
  DnsResolverHooks h;  // default timings
  // The system lookup must never be reached, since the third attempt is answered.
  h.system_lookup = [](const std::string&, uint16_t) -> Result<std::vector<ip::address>> { return Error("unused"); };
  auto r = DnsResolver::create(std::move(s), pool.get_executor(), std::move(h));
  // A 15 s limit covers two 3 s timeouts, the pauses and the answer.
  auto eps = run_on(pool, r->resolve("slow.test", 80), 15000ms);
  ASSERT_TRUE(eps) << eps.error().message();
  auto got = ns.received();
  ASSERT_EQ(got.size(), 3u);
  const auto gap1 = got[1].at - got[0].at, gap2 = got[2].at - got[1].at;
  // The first gap should be the 3 s timeout plus the 200 ms pause, 3200 ms; 3150 ms allows for
  // timer slack.
  EXPECT_GE(gap1, 3150ms);
  EXPECT_LT(gap1, 4500ms);
  // The second gap should be 3 s plus 400 ms, 3400 ms; 3350 ms allows for slack.
  EXPECT_GE(gap2, 3350ms);
  EXPECT_LT(gap2, 4700ms);
  pool.join();
}

}  // namespace
}  // namespace kavlo::routing
