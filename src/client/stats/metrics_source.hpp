#pragma once
// MetricsSource: the process's running figures, written where the work
// happens and read by the statistics task, which turns them into one
// MetricsSnapshot per tick. A write is a relaxed atomic add or two on a cache
// line of its own group: no lock, no allocation. Only a change of the
// connection's status takes a lock, and those are rare.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "client/stats/metrics.hpp"

namespace kavlo::stats {

// Bucket bounds of every latency histogram, in microseconds: 1-2-5 steps from
// 1 µs to 10 s. A value above the last bound counts in the last bucket.
inline constexpr std::array<uint64_t, 22> kLatencyBoundsUs{
    1,      2,      5,      10,      20,      50,      100,       200,       500,       1'000,     2'000,
    5'000,  10'000, 20'000, 50'000,  100'000, 200'000, 500'000,   1'000'000, 2'000'000, 5'000'000, 10'000'000};

// histogram_percentile is the bound of the first bucket at which the running
// count reaches total × p ÷ 100 (truncated); the last bound when none does,
// 0 without bounds or without anything counted.
uint64_t histogram_percentile(std::span<const uint64_t> bounds, std::span<const uint64_t> counts, uint64_t total,
                              unsigned p);

// HistogramReading is one histogram as the task read it.
struct HistogramReading {
  std::vector<uint64_t> bounds;
  std::vector<uint64_t> counts;  // one per bound
  uint64_t total = 0;
  uint64_t percentile(unsigned p) const { return histogram_percentile(bounds, counts, total, p); }
};

class LatencyHistogram {
 public:
  void record_us(uint64_t us) noexcept {
    size_t i = 0;
    while (i + 1 < kLatencyBoundsUs.size() && us > kLatencyBoundsUs[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    total_.fetch_add(1, std::memory_order_relaxed);
  }
  HistogramReading read() const;

 private:
  std::array<std::atomic<uint64_t>, kLatencyBoundsUs.size()> counts_{};
  std::atomic<uint64_t> total_{0};
};

// The unsigned snapshot fields that are plain counters or current values.
enum class MetricCounter : uint8_t {
  ActiveConnections,
  ActiveProxyConnections,
  ReorderBufferDepth,
  MemoryUsageBytes,
  DnsErrors,
  RoutingErrors,
  TimeoutErrors,
  MessagesSkipped,
  Socks5ConnectionsTotal,
  Socks5ConnectionsTunneled,
  Socks5ConnectionsBypassed,
  Socks5ConnectionsBlocked,
  DnsCacheSize,
  RoutingDecisionsTotal,
  RoutingDecisionsTunnel,
  RoutingDecisionsBypass,
  RoutingDecisionsBlock,
  ReorderEvents,
  DroppedMessages,
  Count
};

// The timed operations, one histogram each.
enum class TimedOp : uint8_t { DnsLookup, Encryption, Decryption, WebSocketSend, RoutingDecision, Count };

enum class WebSocketError : uint8_t { Connect, Send, Receive };

class MetricsSource {
 public:
  using Clock = std::chrono::steady_clock;
  using WallClock = std::chrono::system_clock;

  constexpr MetricsSource() = default;
  MetricsSource(const MetricsSource&) = delete;
  MetricsSource& operator=(const MetricsSource&) = delete;

  // ---- traffic on the server connections (WebSocket data messages) ----
  void sent(uint64_t messages, uint64_t bytes) noexcept {
    send_.messages.fetch_add(messages, std::memory_order_relaxed);
    send_.bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  void received(uint64_t bytes) noexcept {
    receive_.messages.fetch_add(1, std::memory_order_relaxed);
    receive_.bytes.fetch_add(bytes, std::memory_order_relaxed);
  }

  // ---- timing: take start() before the operation, hand it to its *_done ----
  static Clock::time_point start() noexcept { return Clock::now(); }
  // A failed encryption or decryption counts as a crypto error, not as one done.
  void encryption_done(Clock::time_point started, bool ok) noexcept { crypto_done(encrypt_, started, ok); }
  void decryption_done(Clock::time_point started, bool ok) noexcept { crypto_done(decrypt_, started, ok); }
  void timed(TimedOp op, Clock::time_point started) noexcept;
  void timed(TimedOp op, std::chrono::nanoseconds took) noexcept;

  // ---- errors and the DNS cache ----
  void websocket_error(WebSocketError kind) noexcept {
    ws_errors_[static_cast<size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
  }
  void dns_cache_lookup(bool hit) noexcept {
    dns_cache_.lookups.fetch_add(1, std::memory_order_relaxed);
    if (hit) dns_cache_.hits.fetch_add(1, std::memory_order_relaxed);
  }

  // ---- every other counter or current value ----
  void add(MetricCounter c, uint64_t n = 1) noexcept { counter(c).fetch_add(n, std::memory_order_relaxed); }
  void sub(MetricCounter c, uint64_t n = 1) noexcept { counter(c).fetch_sub(n, std::memory_order_relaxed); }
  void set(MetricCounter c, uint64_t v) noexcept { counter(c).store(v, std::memory_order_relaxed); }

  // ---- the current server connection ----
  // connecting: an attempt starts; Reconnecting once a connection had been made before.
  void connecting();
  // connected: the connection is up since `at`; the token names it for disconnected.
  uint64_t connected(WallClock::time_point at = WallClock::now());
  // connect_failed: the attempt failed and no connection is up.
  void connect_failed();
  // disconnected: the connection `token` is gone; a later one is left alone.
  void disconnected(uint64_t token);

  // snapshot turns the figures into one entry's snapshot at `now`, the rates
  // over the time since the previous snapshot, and makes `now` the previous one.
  MetricsSnapshot snapshot(WallClock::time_point now);

 private:
  struct alignas(64) Traffic {
    std::atomic<uint64_t> messages{0};
    std::atomic<uint64_t> bytes{0};
  };
  struct alignas(64) CryptoTotals {
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> nanos{0};
    std::atomic<uint64_t> errors{0};
  };
  struct alignas(64) CacheTotals {
    std::atomic<uint64_t> lookups{0};
    std::atomic<uint64_t> hits{0};
  };

  void crypto_done(CryptoTotals& c, Clock::time_point started, bool ok) noexcept;
  std::atomic<uint64_t>& counter(MetricCounter c) noexcept { return counters_[static_cast<size_t>(c)]; }
  LatencyHistogram& histogram(TimedOp op) noexcept { return histograms_[static_cast<size_t>(op)]; }

  Traffic send_;
  Traffic receive_;
  CryptoTotals encrypt_;
  CryptoTotals decrypt_;
  CacheTotals dns_cache_;
  alignas(64) std::array<std::atomic<uint64_t>, 3> ws_errors_{};
  alignas(64) std::array<std::atomic<uint64_t>, static_cast<size_t>(MetricCounter::Count)> counters_{};
  alignas(64) std::array<LatencyHistogram, static_cast<size_t>(TimedOp::Count)> histograms_{};

  // The connection's state, under `mu_`.
  std::mutex mu_;
  ConnectionStatus status_ = ConnectionStatus::Disconnected;
  std::optional<WallClock::time_point> established_;
  uint64_t token_ = 0;  // of the connection that is up; 0: none
  uint64_t tokens_ = 0;
  bool ever_connected_ = false;

  // The previous snapshot, under `snapshot_mu_`.
  std::mutex snapshot_mu_;
  std::optional<WallClock::time_point> last_at_;
  uint64_t last_bytes_sent_ = 0, last_bytes_received_ = 0, last_messages_sent_ = 0, last_messages_received_ = 0;
};

namespace detail {
extern MetricsSource process_metrics;
}

// metrics is the one source of this process.
inline MetricsSource& metrics() noexcept { return detail::process_metrics; }

// ScopedTiming times `op` from its construction to the end of its scope.
class ScopedTiming {
 public:
  explicit ScopedTiming(TimedOp op) : op_(op), started_(MetricsSource::start()) {}
  ~ScopedTiming() { metrics().timed(op_, started_); }
  ScopedTiming(const ScopedTiming&) = delete;
  ScopedTiming& operator=(const ScopedTiming&) = delete;

 private:
  TimedOp op_;
  MetricsSource::Clock::time_point started_;
};

}  // namespace kavlo::stats
