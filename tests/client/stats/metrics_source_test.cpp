/*
 * Tests MetricsSource, which keeps running totals, latency histograms, error counters and
 * connection state, and builds a MetricsSnapshot from them. It also tests histogram_percentile and
 * collect_entry. snapshot() reports rates against the previous snapshot and then stores its own
 * time and totals as the next baseline, so the order of calls decides every rate. Each test starts
 * from a fresh source, records traffic, timings, errors or connection events, and reads a snapshot
 * at a wall-clock time counted from kT0.
 */
#include "client/stats/metrics_source.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "client/stats/stats.hpp"

namespace kavlo::stats {
namespace {

using namespace std::chrono_literals;
using WallClock = std::chrono::system_clock;

// 2025-01-01T10:00:00Z
const WallClock::time_point kT0 = WallClock::time_point(1735725600s);

// Field order matches the argument order of the case tables: bytes sent, bytes received, messages
// sent, messages received.
struct Totals {
  uint64_t bytes_sent, bytes_received, messages_sent, messages_received;
};

// add_traffic brings the source's four running totals up by `t`.
void add_traffic(MetricsSource& m, Totals t) {
  // One sent() call records a whole batch of messages and bytes at once.
  m.sent(t.messages_sent, t.bytes_sent);
  // received() takes one message per call, so the first call carries all the bytes and the rest
  // carry none. Received bytes are recorded only when messages_received is at least one, and every
  // case with received bytes meets that.
  for (uint64_t i = 0; i < t.messages_received; ++i) m.received(i == 0 ? t.bytes_received : 0);
}

// Rate is the added amount divided by the seconds between the two snapshots: 3000 bytes over 2 s
// gives 1500, and 100 bytes over 0.5 s gives 200. With no earlier snapshot, no elapsed time, or
// time running backwards, every rate is 0.
TEST(MetricsSnapshot, RatesAgainstThePreviousSnapshot) {
  const struct {
    const char* name;
    std::optional<WallClock::duration> previous;  // since kT0; none: the first snapshot
    Totals before;                                // at the previous snapshot
    WallClock::duration now;                      // since kT0
    Totals added;                                 // since the previous snapshot
    double bytes_sent, bytes_received, messages_sent, messages_received;  // per second
  } kCases[] = {
      {"first snapshot", std::nullopt, {}, 10s, {1000, 2000, 10, 20}, 0, 0, 0, 0},
      {"two seconds", 0s, {500, 500, 5, 5}, 2s, {1000, 3000, 4, 6}, 500, 1500, 2, 3},
      {"half a second", 0s, {}, 500ms, {100, 1, 1, 1}, 200, 2, 2, 2},
      {"nothing moved", 0s, {7, 7, 7, 7}, 60s, {}, 0, 0, 0, 0},
      {"same instant", 5s, {}, 5s, {100, 100, 1, 1}, 0, 0, 0, 0},
      {"clock went backwards", 5s, {}, 1s, {100, 100, 1, 1}, 0, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MetricsSource m;
    add_traffic(m, c.before);
    // Both the traffic in `before` and this snapshot become the baseline, so only `added` counts
    // toward the rate.
    if (c.previous) (void)m.snapshot(kT0 + *c.previous);
    add_traffic(m, c.added);
    const MetricsSnapshot s = m.snapshot(kT0 + c.now);
    EXPECT_DOUBLE_EQ(s.bytes_sent_per_sec, c.bytes_sent);
    EXPECT_DOUBLE_EQ(s.bytes_received_per_sec, c.bytes_received);
    EXPECT_DOUBLE_EQ(s.messages_sent_per_sec, c.messages_sent);
    EXPECT_DOUBLE_EQ(s.messages_received_per_sec, c.messages_received);
    // The totals count every message, whether it came before or after the previous snapshot.
    // messages_per_second, messages_sent and messages_received must mirror their rate and total
    // counterparts.
    EXPECT_DOUBLE_EQ(s.messages_per_second, s.messages_received_per_sec);
    EXPECT_EQ(s.bytes_sent_total, c.before.bytes_sent + c.added.bytes_sent);
    EXPECT_EQ(s.messages_received_total, c.before.messages_received + c.added.messages_received);
    EXPECT_EQ(s.messages_sent, s.messages_sent_total);
    EXPECT_EQ(s.messages_received, s.messages_received_total);
  }
}

// The snapshot at kT0 reports no rate, yet it becomes the baseline. The later 300 bytes over 2 s
// then give 150, and the earlier 100 bytes are not counted again.
TEST(MetricsSnapshot, EverySnapshotBecomesThePreviousOneEvenAfterTheClockWentBack) {
  MetricsSource m;
  (void)m.snapshot(kT0 + 10s);
  m.sent(1, 100);
  EXPECT_EQ(m.snapshot(kT0).bytes_sent_per_sec, 0.0);  // backwards: no rate, but the totals move on
  m.sent(1, 300);
  EXPECT_DOUBLE_EQ(m.snapshot(kT0 + 2s).bytes_sent_per_sec, 150.0);  // measured from kT0, the 100 not again
}

// The target is total × p / 100 with the fraction dropped. The result is the bound of the first
// bucket whose running sum is at least the target. For 990 of 1000 over {989, 1, 10}, the sum
// reaches 990 in the second bucket, giving 2. A total of 0 or no bounds gives 0. A target the
// buckets never reach gives the last bound.
TEST(HistogramPercentile, Edges) {
  const struct {
    const char* name;
    std::vector<uint64_t> bounds, counts;
    uint64_t total;
    unsigned p;
    uint64_t want;
  } kCases[] = {
      {"nothing counted", {10, 20}, {0, 0}, 0, 50, 0},
      {"nothing counted, buckets say otherwise", {10, 20}, {3, 3}, 0, 99, 0},
      {"no bounds", {}, {}, 5, 50, 0},
      {"one sample: target 0 takes the first bucket, empty or not", {10, 20}, {0, 1}, 1, 50, 10},
      {"one sample at p99: 0.99 truncates to 0", {10, 20}, {0, 1}, 1, 99, 10},
      {"running sum reaches the target exactly", {10, 20, 30}, {50, 49, 1}, 100, 50, 10},
      {"p99 of a hundred", {10, 20, 30}, {50, 49, 1}, 100, 99, 20},
      {"p99 in the last bucket", {10, 20, 30}, {50, 48, 2}, 100, 99, 30},
      {"one short of the target", {10, 20, 30}, {49, 50, 1}, 100, 50, 20},
      {"three samples, p50 = 1.5 truncated to 1", {10, 20}, {1, 2}, 3, 50, 10},
      {"total above the buckets' sum: the last bound", {10, 20}, {1, 1}, 10, 50, 20},
      {"p99 of 1000: target 990", {1, 2, 5}, {989, 1, 10}, 1000, 99, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(histogram_percentile(c.bounds, c.counts, c.total, c.p), c.want);
  }
}

TEST(MetricsSnapshot, FreshSourceIsAllZeroButItsTime) {
  MetricsSource m;
  MetricsSnapshot s = m.snapshot(kT0 + 1500ms);
  // 1500 ms after kT0 is split into whole seconds plus nanoseconds.
  EXPECT_EQ(s.timestamp, (UtcTime{1735725601, 500'000'000}));
  EXPECT_EQ(s.connection_health, ConnectionStatus::Disconnected);
  MetricsSnapshot zero;
  zero.timestamp = s.timestamp;
  EXPECT_EQ(s, zero);  // empty histograms give 0 percentiles, no counts give 0.0 averages and rates
}

// 100 decryption samples give a p50 target of 50 and a p99 target of 99. Both fall among the 99
// three-microsecond samples, whose bucket bound is 5.
TEST(MetricsSnapshot, LatenciesAveragesAndErrors) {
  MetricsSource m;
  const auto now = MetricsSource::start();
  // Started that long ago: 99 decryptions of 3-4 µs and one of about 700 µs.
  for (int i = 0; i < 99; ++i) m.timed(TimedOp::Decryption, 3us);
  // A start 700 µs before `now` makes the measured time at least 700 µs. The upper limit of one
  // second leaves room for a slow run.
  m.decryption_done(now - 700us, true);
  // A false outcome counts as a crypto error, not as a timed operation: one failed decryption plus
  // two failed encryptions make crypto_errors 3.
  m.decryption_done(now, false);
  m.encryption_done(now, false);
  m.encryption_done(now, false);
  for (int i = 0; i < 2; ++i) {  // two samples each: with one, every target is 0
    m.timed(TimedOp::WebSocketSend, 0ns);     // below the first bound
    m.timed(TimedOp::DnsLookup, 3600s);       // above the last
    m.timed(TimedOp::RoutingDecision, 10us);  // on a bound
  }
  m.websocket_error(WebSocketError::Connect);
  m.websocket_error(WebSocketError::Send);
  m.websocket_error(WebSocketError::Send);
  m.websocket_error(WebSocketError::Receive);
  m.add(MetricCounter::DnsErrors, 2);
  for (bool hit : {true, false, false, false}) m.dns_cache_lookup(hit);

  const MetricsSnapshot s = m.snapshot(kT0);
  // The 99 timed() samples feed only the histogram; the one decryption_done also the count and time.
  EXPECT_EQ(s.decrypt_count, 1u);
  EXPECT_GE(s.avg_decrypt_time_us, 700.0);
  EXPECT_LT(s.avg_decrypt_time_us, 1000.0 * 1000);
  EXPECT_EQ(s.decrypt_latency_avg, static_cast<uint64_t>(s.avg_decrypt_time_us));
  EXPECT_EQ(s.decryption_p50_us, 5u);
  EXPECT_EQ(s.decryption_p99_us, 5u);  // target 99 of 100 is reached in the 5 µs bucket
  EXPECT_EQ(s.decrypt_latency_p50, s.decryption_p50_us);
  EXPECT_EQ(s.decrypt_latency_p99, s.decryption_p99_us);
  EXPECT_EQ(s.encrypt_count, 0u);
  EXPECT_EQ(s.avg_encrypt_time_us, 0.0);
  EXPECT_EQ(s.encryption_p50_us, 0u);
  // 0 ns lands in the first bucket (bound 1), and 3600 s is reported as the last bound (10,000,000
  // µs). A value equal to a bound stays in that bucket, so 10 µs reports 10.
  EXPECT_EQ(s.websocket_send_p50_us, 1u);
  EXPECT_EQ(s.dns_lookup_p99_us, 10'000'000u);
  EXPECT_EQ(s.routing_decision_p50_us, 10u);
  EXPECT_EQ(s.crypto_errors, 3u);
  EXPECT_EQ(s.websocket_errors, 4u);
  EXPECT_EQ(s.dns_errors, 2u);
  // total_errors adds 3 crypto, 4 WebSocket and 2 DNS errors.
  EXPECT_EQ(s.total_errors, 9u);
  // One hit out of four lookups.
  EXPECT_DOUBLE_EQ(s.dns_cache_hit_rate, 0.25);
}

// Uptime is the snapshot time minus the time given to connected(), cut to whole seconds: 3725.9 s
// gives 3725. A snapshot time earlier than the connection gives 0. connected() returns an id, and
// disconnected() with an id other than the current one is ignored. A connecting() after a
// connection has ended reads as Reconnecting.
TEST(MetricsSnapshot, ConnectionStatusAndUptime) {
  MetricsSource m;
  auto health = [&](WallClock::time_point at = kT0) {
    MetricsSnapshot s = m.snapshot(at);
    return std::pair(s.connection_health, s.connection_uptime_secs);
  };
  using S = ConnectionStatus;
  EXPECT_EQ(health(), std::pair(S::Disconnected, uint64_t{0}));
  m.connecting();
  EXPECT_EQ(health(), std::pair(S::Connecting, uint64_t{0}));
  m.connect_failed();
  EXPECT_EQ(health(), std::pair(S::Disconnected, uint64_t{0}));
  m.connecting();
  const uint64_t first = m.connected(kT0 - 3725s - 900ms);
  EXPECT_EQ(health(), std::pair(S::Connected, uint64_t{3725}));
  EXPECT_EQ(health(kT0 - 3800s), std::pair(S::Connected, uint64_t{0}));  // a clock set before it
  m.connect_failed();  // another attempt failing leaves the live connection alone
  EXPECT_EQ(health().first, S::Connected);

  m.disconnected(first);
  EXPECT_EQ(health(), std::pair(S::Disconnected, uint64_t{0}));
  m.connecting();
  EXPECT_EQ(health().first, S::Reconnecting);
  const uint64_t second = m.connected(kT0 - 10s);
  m.disconnected(first);  // the earlier one ending late changes nothing
  EXPECT_EQ(health(), std::pair(S::Connected, uint64_t{10}));
  m.disconnected(second);
  EXPECT_EQ(health().first, S::Disconnected);
}

// timestamp_secs is whole seconds since the epoch, with 999 ms dropped. Before the epoch it is 0,
// while the snapshot keeps a floored second of -2 with 500,000,000 ns on top for -1.5 s.
TEST(CollectEntry, StampedInWholeSecondsSinceTheEpoch) {
  MetricsSource m;
  const StatsEntry e = collect_entry(m, kT0 + 999ms);
  EXPECT_EQ(e.timestamp_secs, 1735725600u);
  EXPECT_EQ(format_rfc3339(e.snapshot.timestamp), "2025-01-01T10:00:00.999Z");
  const StatsEntry before = collect_entry(m, WallClock::time_point(-1500ms));
  EXPECT_EQ(before.timestamp_secs, 0u);
  EXPECT_EQ(before.snapshot.timestamp, (UtcTime{-2, 500'000'000}));
}

}  // namespace
}  // namespace kavlo::stats
