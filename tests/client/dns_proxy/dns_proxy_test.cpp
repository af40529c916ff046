// The DNS proxy as applications meet it: real dig (and raw datagrams for
// what dig cannot send) against the proxy, which asks the test server's DNS
// endpoint over real TLS and WebSocket, or a scripted nameserver on loopback.

#include <algorithm>
#include <fstream>
#include <vector>

#include "core/endpoint_text.hpp"
#include "dns_proxy_fixture.hpp"

namespace kavlo::dns_proxy::test {
namespace {

using kavlo::testing::answer;
using kavlo::testing::FakeNameserver;
using kavlo::testing::Outgoing;
using kavlo::testing::Rec;
using kavlo::testing::Received;

// reply answers `q` with its question only (dig's EDNS record is not echoed).
Bytes reply(const Bytes& q, uint8_t rcode, std::vector<Rec> recs, int id = -1) {
  size_t p = 12;
  while (p < q.size() && q[p] != 0) p += q[p] + 1u;
  const Bytes question(q.begin() + 12, q.begin() + static_cast<std::ptrdiff_t>(std::min(p + 5, q.size())));
  return answer(q, rcode, std::move(recs), id, &question);
}

TEST(DnsPath, FromTheServerPath) {
  const std::pair<const char*, const char*> kCases[] = {
      {"/api/v1/ws", "/api/v1/ws/dns"}, {"/ws/mux/", "/ws/dns"}, {"/tun", "/dns"},
      {"/", "/dns"},                    {"", "/dns"},             {"/x/tun/mux", "/x/tun/dns"},
  };
  for (const auto& [in, out] : kCases) EXPECT_EQ(dns_path_for(in), out) << in;
}

TEST_F(DnsProxyLive, TunnelAnswersCachedRepeatsAndFailures) {
  start_proxy();
  auto a = dig("tunnel.test");
  EXPECT_TRUE(a.has("status: NOERROR")) << a.out;
  EXPECT_TRUE(a.has("tunnel.test.\t\t300\tIN\tA\t10.1.2.3")) << a.out;
  EXPECT_TRUE(a.has("tunnel.test.\t\t300\tIN\tA\t10.1.2.4")) << a.out;

  // The repeat comes from the cache: the server is asked once.
  auto again = dig("tunnel.test");
  EXPECT_TRUE(again.has("IN\tA\t10.1.2.3")) << again.out;
  EXPECT_TRUE(LogLines::get().first_at("DNS proxy: cache hit for tunnel.test, skipping tunnel"));
  // An AAAA question about a cached name gets no A records under it.
  auto aaaa = dig("tunnel.test", "AAAA");
  EXPECT_TRUE(aaaa.has("status: NOERROR") && aaaa.has("ANSWER: 0")) << aaaa.out;
  size_t asked = 0;
  for (const auto& q : control->seen()) asked += q.domain == "tunnel.test";
  EXPECT_EQ(asked, 1u);

  // TTLs: raised to 30, never capped.
  EXPECT_TRUE(dig("short.test").has("short.test.\t\t30\tIN\tA\t10.0.0.5"));
  EXPECT_TRUE(dig("long.test").has("long.test.\t\t90000\tIN\tA\t10.0.0.6"));
  // AAAA through the tunnel: the server is asked with the type, the answer holds no A records.
  auto fresh = dig("other.test", "AAAA");
  EXPECT_TRUE(fresh.has("status: NOERROR") && fresh.has("ANSWER: 0")) << fresh.out;
  EXPECT_EQ(control->seen().back().domain, "other.test");
  EXPECT_EQ(control->seen().back().query_type, 28);

  // A name the server cannot resolve: SERVFAIL, with the question echoed.
  auto none = dig("nowhere.test");
  EXPECT_TRUE(none.has("status: SERVFAIL") && none.has("QUERY: 1")) << none.out;
  EXPECT_FALSE(none.has("mismatch")) << none.out;
  EXPECT_LT(none.took, 2.0);
}

// The cache is shared with the front-ends, whose entries may hold both
// families: a hit answers with its IPv4 addresses only, and the server is
// not asked.
TEST_F(DnsProxyLive, CacheHitsAnswerWithTheirIpv4AddressesOnly) {
  start_proxy();
  auto addr = [](const char* a) { return boost::asio::ip::make_address(a); };
  resolver->cache().insert("mixed.test", {addr("2001:db8::1"), addr("192.0.2.1"), addr("2001:db8::2"), addr("192.0.2.2")},
                           std::chrono::seconds(600));
  resolver->cache().insert("v6only.test", {addr("2001:db8::3")}, std::chrono::seconds(600));
  auto mixed = dig("mixed.test");
  EXPECT_TRUE(mixed.has("ANSWER: 2")) << mixed.out;
  EXPECT_TRUE(mixed.has("mixed.test.\t\t600\tIN\tA\t192.0.2.1") || mixed.has("mixed.test.\t\t599\tIN\tA\t192.0.2.1"))
      << mixed.out;
  EXPECT_TRUE(mixed.has("IN\tA\t192.0.2.2")) << mixed.out;
  auto v6only = dig("v6only.test");
  EXPECT_TRUE(v6only.has("status: NOERROR") && v6only.has("ANSWER: 0")) << v6only.out;
  EXPECT_TRUE(control->seen().empty());
}

TEST_F(DnsProxyLive, BlockedNamesGetNxdomainAtOnce) {
  FakeNameserver ns;  // silent, and must not be asked
  start_proxy({ns.endpoint()});
  auto r = dig("doubleclick.net");
  EXPECT_TRUE(r.has("status: NXDOMAIN") && r.has("QUERY: 1, ANSWER: 0")) << r.out;
  EXPECT_FALSE(r.has("mismatch")) << r.out;
  EXPECT_LT(r.took, 1.0);
  EXPECT_TRUE(ns.received().empty());
  for (const auto& q : control->seen()) EXPECT_NE(q.domain, "doubleclick.net");
}

// A burst sent back to back, as a resolver asks for a page's names, waits in
// the proxy's socket while the proxy works through it: none is lost there.
TEST_F(DnsProxyLive, ABurstSentBackToBackIsAnsweredWhole) {
  long rmem_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
  if (rmem_max < (1 << 20)) GTEST_SKIP() << "the system grants sockets less room than the proxy asks for";
  FakeNameserver ns;  // silent, and must not be asked
  start_proxy({ns.endpoint()});
  constexpr uint16_t kBurst = 1500;
  Datagram c;
  for (uint16_t i = 0; i < kBurst; ++i) c.send(port, a_query(i, "doubleclick.net"));
  std::vector<bool> answered(kBurst);
  int nxdomain = 0;
  while (auto d = c.recv(3s)) {
    const uint16_t id = static_cast<uint16_t>(((*d)[0] << 8) | (*d)[1]);
    ASSERT_LT(id, kBurst);
    answered[id] = true;
    nxdomain += ((*d)[3] & 0x0F) == 3;
  }
  EXPECT_EQ(std::count(answered.begin(), answered.end(), true), kBurst);
  EXPECT_EQ(nxdomain, kBurst);
}

TEST_F(DnsProxyLive, BypassRelaysOnlyTheNameserversAnswer) {
  FakeNameserver ns([](const Received& q, size_t) {
    std::vector<Outgoing> out;
    const std::string text(q.bytes.begin() + 12, q.bytes.end());
    if (text.find("spoof") != std::string::npos) {
      // Forgeries first: another port, another ID, QR clear, another question.
      out.push_back({reply(q.bytes, 0, {{"6.6.6.1"}}), true});
      out.push_back({reply(q.bytes, 0, {{"6.6.6.2"}}, q.id ^ 1)});
      Bytes qr_clear = reply(q.bytes, 0, {{"6.6.6.3"}});
      qr_clear[2] &= 0x7F;
      out.push_back({qr_clear});
      Bytes other = dns::build_dns_a_query(q.id, "spoog.test");
      Bytes other_q(other.begin() + 12, other.end());
      out.push_back({answer(q.bytes, 0, {{"6.6.6.4"}}, -1, &other_q)});
    }
    size_t end = 12;
    while (end < q.bytes.size() && q.bytes[end] != 0) end += q.bytes[end] + 1u;
    const uint16_t type = end + 2 < q.bytes.size() ? static_cast<uint16_t>(q.bytes[end + 1] << 8 | q.bytes[end + 2]) : 0;
    if (type == 28) {
      // One AAAA record, ::1, written by hand.
      Bytes r = reply(q.bytes, 0, {});
      r[7] = 1;
      Bytes rec = {0xC0, 0x0C, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      r.insert(r.end(), rec.begin(), rec.end());
      out.push_back({r});
    } else if (text.find("big") != std::string::npos) {
      std::vector<Rec> recs(310, Rec{"192.0.2.55", 120});
      out.push_back({reply(q.bytes, 0, recs)});
    } else {
      out.push_back({reply(q.bytes, 0, {{"192.0.2.10", 120}})});
    }
    return out;
  });
  start_proxy({ns.endpoint()});
  auto a = dig("bypass.test");
  EXPECT_TRUE(a.has("bypass.test.\t\t120\tIN\tA\t192.0.2.10")) << a.out;
  auto aaaa = dig("bypass.test", "AAAA");
  EXPECT_TRUE(aaaa.has("IN\tAAAA\t::1")) << aaaa.out;
  auto spoof = dig("spoof.test");
  EXPECT_TRUE(spoof.has("IN\tA\t192.0.2.10") && !spoof.has("6.6.6.")) << spoof.out;
  EXPECT_TRUE(control->seen().empty()) << "bypassed names never reach the server";
  // The A answer is cached for the front-ends, under the name as asked.
  auto cached = resolver->cache().lookup("bypass.test");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->front().to_string(), "192.0.2.10");

  // An answer of 5000 bytes is relayed whole, with the client's ID.
  Datagram c;
  c.send(port, a_query(0x5151, "big.test"));
  auto big = c.recv(5s);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 12 + 14 + 310 * 16u);  // over 4096 bytes
  EXPECT_EQ((*big)[0], 0x51);
}

// An IPv6 nameserver is asked from a socket of its own family, and answers.
TEST_F(DnsProxyLive, Ipv6NameserverIsReached) {
  FakeNameserver v6([](const Received& q, size_t) { return std::vector<Outgoing>{{reply(q.bytes, 0, {{"192.0.2.66"}})}}; },
                    true);
  start_proxy({v6.endpoint()});
  auto r = dig("bypass.test");
  EXPECT_TRUE(r.has("bypass.test.\t\t300\tIN\tA\t192.0.2.66")) << r.out;
  // Answered by the first attempt, well before its 3 s time-out (a loaded
  // machine under a sanitizer took 1.1 s).
  EXPECT_LT(r.took, 2.5);
  EXPECT_EQ(v6.received().size(), 1u);
}

TEST_F(DnsProxyLive, SilentNameserverCostsNineSixSeconds) {
  FakeNameserver silent;
  FakeNameserver good([](const Received& q, size_t) { return std::vector<Outgoing>{{reply(q.bytes, 0, {{"192.0.2.9"}})}}; });
  start_proxy({silent.endpoint(), good.endpoint()});
  auto r = dig("silent.test", "A", 15);
  EXPECT_TRUE(r.has("IN\tA\t192.0.2.9")) << r.out;
  EXPECT_TOOK(r.took, 9.6, 0.5);
  auto asked = silent.received();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_NE(asked[0].from_port, asked[1].from_port);  // a new socket per attempt
  EXPECT_TOOK(secs(asked[1].at - asked[0].at), 3.2, 0.3);
  EXPECT_TOOK(secs(asked[2].at - asked[1].at), 3.4, 0.3);
}

TEST_F(DnsProxyLive, AllNameserversSilentGiveServfailAndTwoWarnings) {
  FakeNameserver silent;
  start_proxy({silent.endpoint()});
  auto r = dig("silent.test", "A", 15);
  EXPECT_TRUE(r.has("status: SERVFAIL") && r.has("QUERY: 1")) << r.out;
  EXPECT_TOOK(r.took, 9.6, 0.5);
  EXPECT_EQ(LogLines::get().count("WARN kavlo::dns_proxy: DNS proxy: UDP forward failed for bypass domain silent.test: "
                                  "All public nameservers failed for UDP forward"),
            1u);
  EXPECT_EQ(LogLines::get().count("WARN kavlo::dns_proxy: DNS proxy: local resolution failed for silent.test: "
                                  "All public nameservers failed for UDP forward"),
            1u);
  EXPECT_EQ(LogLines::get().count(fmt::format("Nameserver {} failed after 3 attempts — last: timeout (3s)",
                                              endpoint_text(silent.endpoint()))),
            1u)
      << LogLines::get().all();
}

// An answer that comes after its query gave up reaches nobody: not that
// query's client, and not the next query, which may wait where it waited.
TEST_F(DnsProxyLive, LateAnswerReachesNoLaterQuery) {
  DnsTimings t;
  t.tunnel_wait = 1s;
  start_proxy({}, t);
  auto has_addr = [](const Bytes& d, std::array<uint8_t, 4> a) {
    return std::search(d.begin(), d.end(), a.begin(), a.end()) != d.end();
  };
  control->hold_next_answer = true;
  Datagram c;
  c.send(port, a_query(1, "other.test"));
  auto gave_up = c.recv(3s);
  ASSERT_TRUE(gave_up);
  EXPECT_EQ(((*gave_up)[0] << 8 | (*gave_up)[1]), 1);
  EXPECT_EQ((*gave_up)[3] & 0x0F, 2) << "SERVFAIL at the wait's end";

  // The server now answers other.test late, right before tunnel.test.
  c.send(port, a_query(2, "tunnel.test"));
  auto next = c.recv(3s);
  ASSERT_TRUE(next);
  EXPECT_EQ(((*next)[0] << 8 | (*next)[1]), 2);
  EXPECT_EQ((*next)[3] & 0x0F, 0);
  EXPECT_TRUE(has_addr(*next, {10, 1, 2, 3}));
  EXPECT_FALSE(has_addr(*next, {10, 0, 0, 7})) << "the late answer went to the next query";
  EXPECT_FALSE(c.recv(500ms)) << "one reply per query";
  ASSERT_EQ(control->seen().size(), 2u);
}

TEST_F(DnsProxyLive, TunnelDownAndBack) {
  start_proxy();
  server.reset();  // every connection ends with it
  auto closed = LogLines::get().first_at("INFO kavlo::dns_proxy: DNS proxy: WebSocket closed, reconnecting in 2s...");
  ASSERT_TRUE(closed) << LogLines::get().all();
  auto r = dig("tunnel.test");
  EXPECT_TRUE(r.has("status: SERVFAIL")) << r.out;
  // Not before its 5 s; a loaded machine may add a little on top.
  EXPECT_GE(r.took, 4.9);
  EXPECT_LE(r.took, 6.5);
  auto failed = LogLines::get().first_at(
      "WARN kavlo::dns_proxy: DNS proxy: WebSocket error: DNS proxy: WebSocket connect failed, reconnecting in 4s...");
  ASSERT_TRUE(failed) << LogLines::get().all();
  EXPECT_GE(secs(*failed - *closed), 1.9);  // the first back-off is 2 s, the next 4 s
  EXPECT_LE(secs(*failed - *closed), 3.5);
  start_server();  // same port, same keys
  auto connected = LogLines::get().first_at("DNS proxy: connected to 127.0.0.1/api/v1/ws/dns", 10s);
  ASSERT_TRUE(connected);
  // The second connection line is the new one.
  for (int i = 0; i < 500 && LogLines::get().count("DNS proxy: connected to") < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(LogLines::get().count("DNS proxy: connected to"), 2u) << LogLines::get().all();
  // The drain is told right after the connection line: wait for it, then count.
  constexpr auto kDrained = "WARN kavlo::dns_proxy: DNS proxy: drained 1 stale queries from disconnect buffer";
  EXPECT_TRUE(LogLines::get().first_at(kDrained, 5s)) << LogLines::get().all();
  EXPECT_EQ(LogLines::get().count(kDrained), 1u) << LogLines::get().all();
  auto back = dig("tunnel.test");
  EXPECT_TRUE(back.has("IN\tA\t10.1.2.3")) << back.out;
}

// The ServerHello's keys play no part: the bundle file's keys make the session.
TEST_F(DnsProxyLive, ServerHelloKeysAreNotUsed) {
  other_identity = true;
  start_proxy();
  EXPECT_TRUE(dig("tunnel.test").has("IN\tA\t10.1.2.3"));
}

// A server that refuses the upgrade is a failed connect: back-off, then back.
TEST_F(DnsProxyLive, RefusedUpgradesBackOff) {
  start_proxy();
  control->refuse_upgrades = true;
  server.reset();
  start_server();
  auto refused = LogLines::get().first_at(
      "WARN kavlo::dns_proxy: DNS proxy: WebSocket error: DNS proxy: WebSocket connect failed, reconnecting in 4s...");
  ASSERT_TRUE(refused) << LogLines::get().all();
  control->refuse_upgrades = false;
  for (int i = 0; i < 800 && LogLines::get().count("DNS proxy: connected to") < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(LogLines::get().count("DNS proxy: connected to"), 2u) << LogLines::get().all();
  EXPECT_TRUE(dig("tunnel.test").has("IN\tA\t10.1.2.3"));
}

// A connection the server drops while a query is pending fails that query at
// once (no 5 s wait) and is rebuilt after the short back-off.
TEST_F(DnsProxyLive, DroppedConnectionFailsPendingQueriesAtOnce) {
  start_proxy();
  control->close_after_queries = 1;
  auto r = dig("tunnel.test");
  EXPECT_TRUE(r.has("status: SERVFAIL")) << r.out;
  EXPECT_LT(r.took, 1.0);
  EXPECT_TRUE(LogLines::get().first_at("INFO kavlo::dns_proxy: DNS proxy: WebSocket closed, reconnecting in 2s..."));
  control->close_after_queries = -1;
  for (int i = 0; i < 500 && LogLines::get().count("DNS proxy: connected to") < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(dig("tunnel.test").has("IN\tA\t10.1.2.3"));
}

TEST_F(DnsProxyLive, WithheldAnswersRebuildTheConnection) {
  DnsTimings t;
  t.pending_limit = 2s;
  t.watchdog_period = 500ms;
  t.tunnel_wait = 1s;
  start_proxy({}, t);
  control->withhold = true;
  auto r = dig("tunnel.test");
  EXPECT_TRUE(r.has("status: SERVFAIL")) << r.out;
  EXPECT_TOOK(r.took, 1.0, 0.5);
  auto warn = LogLines::get().first_at(
      "WARN kavlo::dns_proxy: DNS proxy: 1 pending queries with no response for 2s, forcing reconnect");
  ASSERT_TRUE(warn) << LogLines::get().all();
  EXPECT_TRUE(LogLines::get().first_at(
      "DNS proxy: WebSocket error: DNS proxy: pending query timeout (2s), reconnecting in 2s..."));
  control->withhold = false;
  for (int i = 0; i < 500 && LogLines::get().count("DNS proxy: connected to") < 2; ++i) std::this_thread::sleep_for(10ms);
  auto back = dig("tunnel.test");
  EXPECT_TRUE(back.has("IN\tA\t10.1.2.3")) << back.out;
}

// Answers keep the connection up past the read deadline; once quiet (with
// nothing pending, watchdog ticks are no activity) it ends after the deadline
// and is rebuilt.
TEST_F(DnsProxyLive, QuietConnectionEndsAfterTheReadDeadline) {
  DnsTimings t;
  t.read_deadline = 2s;
  t.watchdog_period = 300ms;
  start_proxy({}, t);
  constexpr auto kQuiet =
      "WARN kavlo::dns_proxy: DNS proxy: no WebSocket activity for 2s, forcing reconnect (0 pending queries)";
  for (int i = 0; i < 10; ++i) {  // 5 s of answers, one every half second
    if (i > 0) std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(dig(fmt::format("busy{}.test", i)).has("status: SERVFAIL"));
  }
  const auto idle = Clock::now();
  EXPECT_EQ(LogLines::get().count(kQuiet), 0u) << LogLines::get().all();
  auto warn = LogLines::get().first_at(kQuiet);
  ASSERT_TRUE(warn) << LogLines::get().all();
  EXPECT_TOOK(secs(*warn - idle), 2.0, 0.5);
  EXPECT_TRUE(LogLines::get().first_at(
      "DNS proxy: WebSocket error: DNS proxy: WebSocket read timeout (2s), reconnecting in 2s..."));
  for (int i = 0; i < 500 && LogLines::get().count("DNS proxy: connected to") < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(dig("tunnel.test").has("10.1.2.3"));
}

TEST_F(DnsProxyLive, BurstPastTheBoundIsAnsweredEntirely) {
  start_proxy();
  control->withhold = true;
  constexpr int kBurst = 1100;
  Datagram c;
  // Paced a little, so the kernel's socket buffer does not drop any on the way
  // in, also when a sanitizer slows the proxy down.
  for (int i = 0; i < kBurst; ++i) {
    c.send(port, a_query(static_cast<uint16_t>(i), fmt::format("n{}.tunnel", i)));
    if (i % 20 == 19) std::this_thread::sleep_for(10ms);
  }
  int replies = 0, servfail = 0, at_once = 0;
  const auto sent = Clock::now();
  while (auto d = c.recv(7s)) {
    ++replies;
    servfail += ((*d)[3] & 0x0F) == 2;
    at_once += Clock::now() - sent < 2s;  // the others wait out their 5 s
  }
  EXPECT_EQ(replies, kBurst);
  EXPECT_EQ(servfail, kBurst);
  EXPECT_GE(at_once, kBurst - static_cast<int>(kMaxTunnelWaiting)) << "those past the bound are refused at once";
}

// Forwards hold a socket each for up to 9.6 s per nameserver: past the bound
// a bypassed query is refused at once instead of opening another.
TEST_F(DnsProxyLive, BypassForwardsPastTheBoundAreRefusedAtOnce) {
  FakeNameserver silent;
  start_proxy({silent.endpoint()});
  Datagram c;
  for (size_t i = 0; i < kMaxBypassForwards; ++i) {
    c.send(port, a_query(static_cast<uint16_t>(i), "silent.test"));
    if (i % 50 == 49) std::this_thread::sleep_for(10ms);
  }
  for (int i = 0; i < 200 && silent.received().size() < kMaxBypassForwards; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(silent.received().size(), kMaxBypassForwards);
  const auto asked = Clock::now();
  c.send(port, a_query(0xFFFF, "silent.test"));
  auto refused = c.recv(2s);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)[0], 0xFF);
  EXPECT_EQ((*refused)[3] & 0x0F, 2);
  EXPECT_LT(secs(Clock::now() - asked), 0.5);
  EXPECT_EQ(silent.received().size(), kMaxBypassForwards) << "no forward for it";
}

// A query that gave up leaves its request queued for the next connection,
// which fails it; that request still holds its place, so while the server is
// away the queue stops at the bound and later queries are refused at once
// instead of piling up.
TEST_F(DnsProxyLive, RequestsQueuedWhileTheServerIsAwayStopAtTheBound) {
  DnsTimings t;
  t.tunnel_wait = 1s;
  t.reconnect_base = 500ms;
  start_proxy({}, t);
  server.reset();
  ASSERT_TRUE(LogLines::get().first_at("DNS proxy: WebSocket closed, reconnecting in")) << LogLines::get().all();
  Datagram c;
  // Small bursts: on a loaded machine a proxy that falls behind for a moment
  // must not find more queued at its socket than the socket holds.
  for (size_t i = 0; i < kMaxTunnelWaiting; ++i) {
    c.send(port, a_query(static_cast<uint16_t>(i), fmt::format("q{}.tunnel", i)));
    if (i % 10 == 9) std::this_thread::sleep_for(2ms);
  }
  size_t servfail = 0;
  for (size_t i = 0; i < kMaxTunnelWaiting; ++i) {
    auto d = c.recv(5s);
    ASSERT_TRUE(d) << i;
    servfail += ((*d)[3] & 0x0F) == 2;
  }
  EXPECT_EQ(servfail, kMaxTunnelWaiting);
  // Every query above has given up; its request has not gone anywhere.
  const auto asked = Clock::now();
  c.send(port, a_query(0xFFFF, "late.tunnel"));
  auto late = c.recv(5s);
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)[3] & 0x0F, 2);
  EXPECT_LT(secs(Clock::now() - asked), 0.5) << "refused at once, not after the tunnel wait";

  start_server();
  // The drain line follows the connected line once every stale request is
  // failed: wait for it, not just for the connection.
  const std::string drained = fmt::format("DNS proxy: drained {} stale queries", kMaxTunnelWaiting);
  auto settled = [&] {
    return LogLines::get().count("DNS proxy: connected to") >= 2 && LogLines::get().count(drained) > 0;
  };
  for (int i = 0; i < 1000 && !settled(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(LogLines::get().count(drained), 1u) << LogLines::get().all();
  // The drain gave every place back.
  EXPECT_TRUE(dig("tunnel.test").has("IN\tA\t10.1.2.3"));
}

// The connect and the wait for the ServerHello are bounded: a server that
// never speaks TLS, or one that only sends pongs after the Hello, ends that
// step with its error, then the back-off.
TEST_F(DnsProxyLive, SilentServersAreGivenUpInTime) {
  start_server();  // its keys and certificate serve the servers below
  boost::asio::io_context quiet_io;
  boost::asio::ip::tcp::acceptor quiet(quiet_io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  test_server::Options o;
  o.state_dir = state.path();
  o.handler = [](transport::WsStream& ws, const test_server::ConnInfo&) -> boost::asio::awaitable<void> {
    auto hello = co_await ws.read();
    (void)hello;
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer pause(ex);
    const auto pong = transport::WsMessage::pong();
    for (;;) {
      auto sent = co_await ws.write(pong);
      if (!sent) co_return;
      pause.expires_after(50ms);
      auto [ec] = co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
    }
  };
  auto pongs = test_server::TestServer::start(std::move(o));
  ASSERT_TRUE(pongs) << pongs.error().report();

  const struct {
    const char* what;
    uint16_t port;
    const char* error;
  } kCases[] = {
      {"silent after TCP", quiet.local_endpoint().port(), "DNS proxy: WebSocket connect failed"},
      {"pongs instead of a ServerHello", (*pongs)->port(), "DNS proxy: X3DH handshake failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    DnsTimings t;
    t.connect_limit = 500ms;
    t.hello_limit = 500ms;
    t.reconnect_base = 10s;
    auto [tx, rx] = async::unbounded_channel<DnsTunnelRequest>();
    const auto started = Clock::now();
    auto loop = run_loop(loop_proxy(c.port, t), std::move(rx));
    auto warned = LogLines::get().first_at(fmt::format("WARN kavlo::dns_proxy: DNS proxy: WebSocket error: {}, "
                                                       "reconnecting in 10s...",
                                                       c.error));
    ASSERT_TRUE(warned) << LogLines::get().all();
    EXPECT_TOOK(secs(*warned - started), 0.5, 0.4);
    // Nobody can ask any more: the loop ends during its back-off.
    tx = {};
    EXPECT_EQ(loop.wait_for(2s), std::future_status::ready);
  }
}

// Once every sender of requests is gone the loop ends after that connection
// instead of reconnecting; a request still queued is failed.
TEST_F(DnsProxyLive, ConnectionLoopEndsWithTheRequestChannel) {
  start_server();
  auto [tx, rx] = async::unbounded_channel<DnsTunnelRequest>();
  auto [reply_tx, reply_rx] = async::oneshot<std::optional<protocol::DnsResponse>>();
  DnsTunnelRequest req;
  req.domain = "tunnel.test";
  req.query_id = 1;
  req.reply = std::move(reply_tx);
  ASSERT_TRUE(tx.try_send(std::move(req)));
  tx = {};
  auto loop = run_loop(loop_proxy(server_port, {}), std::move(rx));
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready) << LogLines::get().all();
  EXPECT_EQ(LogLines::get().count("DNS proxy: connected to 127.0.0.1/api/v1/ws/dns"), 1u);
  EXPECT_EQ(LogLines::get().count("DNS proxy: drained 1 stale queries from disconnect buffer"), 1u);
  EXPECT_EQ(LogLines::get().count("reconnecting in"), 0u) << LogLines::get().all();
  auto got = reply_rx.try_take();
  ASSERT_TRUE(got) << "failed, not dropped";
  EXPECT_FALSE(*got) << "a failure, not an answer";
}

TEST_F(DnsProxyLive, BadDatagramsGetNoReplyAndOneWarningEach) {
  start_proxy();
  Datagram c;
  Bytes response = a_query(7, "tunnel.test");
  response[2] |= 0x80;  // QR set: a response, never answered
  Bytes pointer = a_query(8, "x");
  pointer[12] = 0xC0;
  pointer[13] = 0x0C;
  c.send(port, Bytes(16, 1));
  c.send(port, pointer);
  c.send(port, response);
  EXPECT_FALSE(c.recv(1s));
  EXPECT_EQ(LogLines::get().count("DNS proxy: failed to parse query from"), 2u) << LogLines::get().all();
  EXPECT_EQ(LogLines::get().count("DNS query too short (16 bytes)"), 1u);
  EXPECT_EQ(LogLines::get().count("DNS pointer compression unsupported in client queries"), 1u);
  EXPECT_TRUE(control->seen().empty());
  // The numbers kept counting: the next tunnel query is the fourth datagram.
  EXPECT_TRUE(dig("tunnel.test").has("10.1.2.3"));
  ASSERT_EQ(control->seen().size(), 1u);
  EXPECT_EQ(control->seen()[0].query_id, 4u);
}

}  // namespace
}  // namespace kavlo::dns_proxy::test
