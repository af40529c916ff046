/*
 * Implements the reading side of MetricsSource and the writes that need more than an inline atomic
 * add. Timings go into fixed-bucket latency histograms, encryption and decryption also accumulate
 * counts and nanoseconds, and connection status changes run under mu_. snapshot is the single
 * reader. It copies the connection state under mu_, derives per-second rates against the previous
 * snapshot under snapshot_mu_, reduces each histogram to p50 and p99 bucket bounds, and fills the
 * rest from relaxed loads. Because those loads are separate and relaxed, the figures in one
 * snapshot may come from slightly different moments.
 */
#include "client/stats/metrics_source.hpp"

namespace kavlo::stats {

namespace detail {
// This is the process-wide instance returned by metrics(). constinit together with the constexpr
// default constructor makes it constant-initialised, so it exists before any dynamic initialiser
// could record into it.
constinit MetricsSource process_metrics;
}

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Truncates to whole microseconds and clamps zero or negative durations to 0. For example, 1999 ns
// gives 1 and -5 ns gives 0. The unsigned cast runs only on positive counts.
uint64_t micros(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<uint64_t>(d.count()) / 1000;
}

// floor, not truncation, keeps nanos within 0..999999999 for instants before the epoch. For
// example, -1.5 s floors to -2 s, leaving 500000000 ns.
UtcTime utc_time(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return UtcTime{secs.count(), static_cast<uint32_t>(nanos.count())};
}

}  // namespace

// For example, with total 150, p 99 and counts 100, 40, 10 on bounds 1, 2, 5, the target is 148
// (148.5 truncated). The running sums are 100 and 140, both below it, then 150, so the result is
// 5. When total × p is below 100 the target is 0, and the first bound is returned whatever its
// count.
uint64_t histogram_percentile(std::span<const uint64_t> bounds, std::span<const uint64_t> counts, uint64_t total,
                              unsigned p) {
  if (total == 0) return 0;
  const auto target = static_cast<uint64_t>(static_cast<double>(total) * static_cast<double>(p) / 100.0);
  uint64_t sum = 0;
  for (size_t i = 0; i < bounds.size() && i < counts.size(); ++i) {
    sum += counts[i];
    if (sum >= target) return bounds[i];
  }
  // Reached only when the summed counts stay below the target, as happens when total is larger
  // than their sum.
  return bounds.empty() ? 0 : bounds.back();
}

// Loads the buckets first and total afterwards, each with its own relaxed load. A record_us
// running at the same time may therefore show in the counts but not in total, or the other way
// round.
HistogramReading LatencyHistogram::read() const {
  HistogramReading r;
  r.bounds.assign(kLatencyBoundsUs.begin(), kLatencyBoundsUs.end());
  r.counts.reserve(counts_.size());
  for (const auto& c : counts_) r.counts.push_back(c.load(kRelaxed));
  r.total = total_.load(kRelaxed);
  return r;
}

// Measures on the steady clock, so a change to the wall clock cannot skew the duration.
void MetricsSource::timed(TimedOp op, Clock::time_point started) noexcept { timed(op, Clock::now() - started); }

// Operations shorter than a microsecond record as 0 and land in the first bucket.
void MetricsSource::timed(TimedOp op, std::chrono::nanoseconds took) noexcept { histogram(op).record_us(micros(took)); }

// A failure only adds to errors. It adds no count, time or histogram sample, so averages and
// percentiles cover successful operations alone.
void MetricsSource::crypto_done(CryptoTotals& c, Clock::time_point started, bool ok) noexcept {
  if (!ok) {
    c.errors.fetch_add(1, kRelaxed);
    return;
  }
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
  const uint64_t ns = took.count() > 0 ? static_cast<uint64_t>(took.count()) : 0;
  c.count.fetch_add(1, kRelaxed);
  c.nanos.fetch_add(ns, kRelaxed);
  // The histogram is chosen by the totals' address: encrypt_ goes to Encryption, and any other
  // totals go to Decryption.
  histogram(&c == &encrypt_ ? TimedOp::Encryption : TimedOp::Decryption).record_us(ns / 1000);
}

// ever_connected_ is never cleared, so once any connection has been made, every later attempt
// reports Reconnecting.
void MetricsSource::connecting() {
  std::lock_guard g(mu_);
  status_ = ever_connected_ ? ConnectionStatus::Reconnecting : ConnectionStatus::Connecting;
}

// Tokens come from the counter tokens_ and start at 1, which leaves 0 free to mean that no
// connection is up.
uint64_t MetricsSource::connected(WallClock::time_point at) {
  std::lock_guard g(mu_);
  status_ = ConnectionStatus::Connected;
  established_ = at;
  ever_connected_ = true;
  token_ = ++tokens_;
  return token_;
}

// While a connection token is live, the status is left as it is.
void MetricsSource::connect_failed() {
  std::lock_guard g(mu_);
  if (token_ == 0) status_ = ConnectionStatus::Disconnected;
}

// Stale or zero tokens are ignored, so a late disconnect of an old connection cannot mark a newer
// one as down. For example, after connected returns 1 and then 2, calling disconnected(1) changes
// nothing.
void MetricsSource::disconnected(uint64_t token) {
  std::lock_guard g(mu_);
  if (token == 0 || token != token_) return;
  status_ = ConnectionStatus::Disconnected;
  established_.reset();
  token_ = 0;
}

MetricsSnapshot MetricsSource::snapshot(WallClock::time_point now) {
  MetricsSnapshot s;
  s.timestamp = utc_time(now);
  {
    std::lock_guard g(mu_);
    s.connection_health = status_;
    // Uptime is in whole seconds, truncated. A `now` at or before the connection time leaves it at
    // 0.
    if (established_ && now > *established_)
      s.connection_uptime_secs = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(now - *established_).count());
  }

  s.bytes_sent_total = send_.bytes.load(kRelaxed);
  s.bytes_received_total = receive_.bytes.load(kRelaxed);
  s.messages_sent_total = send_.messages.load(kRelaxed);
  s.messages_received_total = receive_.messages.load(kRelaxed);
  {
    std::lock_guard g(snapshot_mu_);
    // Wall-clock time: a clock set back gives no rates rather than negative ones.
    double elapsed = 0.0;
    // The first snapshot has no last_at_, so all its rates are 0. For example, 6000 more bytes
    // over 180 s gives 33.3 bytes per second.
    if (last_at_ && now > *last_at_) elapsed = std::chrono::duration<double>(now - *last_at_).count();
    auto rate = [elapsed](uint64_t current, uint64_t previous) {
      if (!(elapsed > 0.0)) return 0.0;
      // A counter below its previous value counts as no change rather than wrapping around to a
      // huge rate.
      return static_cast<double>(current >= previous ? current - previous : 0) / elapsed;
    };
    s.bytes_sent_per_sec = rate(s.bytes_sent_total, last_bytes_sent_);
    s.bytes_received_per_sec = rate(s.bytes_received_total, last_bytes_received_);
    s.messages_sent_per_sec = rate(s.messages_sent_total, last_messages_sent_);
    s.messages_received_per_sec = rate(s.messages_received_total, last_messages_received_);
    // The previous values are replaced even when elapsed was 0, so the next rate is measured from
    // this snapshot onward.
    last_at_ = now;
    last_bytes_sent_ = s.bytes_sent_total;
    last_bytes_received_ = s.bytes_received_total;
    last_messages_sent_ = s.messages_sent_total;
    last_messages_received_ = s.messages_received_total;
  }

  // The percentiles are bucket upper bounds, not measured values. For example, a p99 of 500 means
  // the 99th-percentile sample fell between 200 and 500 µs.
  auto percentiles = [this](TimedOp op, uint64_t& p50, uint64_t& p99) {
    const HistogramReading h = histogram(op).read();
    p50 = h.percentile(50);
    p99 = h.percentile(99);
  };
  percentiles(TimedOp::DnsLookup, s.dns_lookup_p50_us, s.dns_lookup_p99_us);
  percentiles(TimedOp::Encryption, s.encryption_p50_us, s.encryption_p99_us);
  percentiles(TimedOp::Decryption, s.decryption_p50_us, s.decryption_p99_us);
  percentiles(TimedOp::WebSocketSend, s.websocket_send_p50_us, s.websocket_send_p99_us);
  percentiles(TimedOp::RoutingDecision, s.routing_decision_p50_us, s.routing_decision_p99_us);

  auto value = [this](MetricCounter c) { return counter(c).load(kRelaxed); };
  s.active_connections = value(MetricCounter::ActiveConnections);
  s.active_proxy_connections = value(MetricCounter::ActiveProxyConnections);
  s.reorder_buffer_depth = value(MetricCounter::ReorderBufferDepth);
  s.memory_usage_bytes = value(MetricCounter::MemoryUsageBytes);
  s.dns_errors = value(MetricCounter::DnsErrors);
  // Crypto errors come only from failed encryption_done and decryption_done calls, summed over
  // both directions.
  s.crypto_errors = encrypt_.errors.load(kRelaxed) + decrypt_.errors.load(kRelaxed);
  s.websocket_errors = 0;
  for (const auto& e : ws_errors_) s.websocket_errors += e.load(kRelaxed);
  s.routing_errors = value(MetricCounter::RoutingErrors);
  s.timeout_errors = value(MetricCounter::TimeoutErrors);
  // Every error counts in its own kind, so the total is their sum.
  s.total_errors = s.dns_errors + s.crypto_errors + s.websocket_errors + s.routing_errors + s.timeout_errors;

  s.encrypt_count = encrypt_.count.load(kRelaxed);
  s.decrypt_count = decrypt_.count.load(kRelaxed);
  const uint64_t encrypt_ns = encrypt_.nanos.load(kRelaxed);
  const uint64_t decrypt_ns = decrypt_.nanos.load(kRelaxed);
  // For example, three encryptions totalling 4500 ns give 4.5 µs divided by 3, which is 1.5 µs.
  s.avg_encrypt_time_us = s.encrypt_count == 0 ? 0.0 : static_cast<double>(encrypt_ns) / 1000.0 /
                                                             static_cast<double>(s.encrypt_count);
  s.avg_decrypt_time_us = s.decrypt_count == 0 ? 0.0 : static_cast<double>(decrypt_ns) / 1000.0 /
                                                             static_cast<double>(s.decrypt_count);
  s.messages_skipped = value(MetricCounter::MessagesSkipped);
  s.socks5_connections_total = value(MetricCounter::Socks5ConnectionsTotal);
  s.socks5_connections_tunneled = value(MetricCounter::Socks5ConnectionsTunneled);
  s.socks5_connections_bypassed = value(MetricCounter::Socks5ConnectionsBypassed);
  s.socks5_connections_blocked = value(MetricCounter::Socks5ConnectionsBlocked);
  const uint64_t lookups = dns_cache_.lookups.load(kRelaxed);
  const uint64_t hits = dns_cache_.hits.load(kRelaxed);
  // A fraction, not a percentage. It is 0 before the first lookup.
  s.dns_cache_hit_rate = lookups == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(lookups);
  s.dns_cache_size = value(MetricCounter::DnsCacheSize);
  s.routing_decisions_total = value(MetricCounter::RoutingDecisionsTotal);
  s.routing_decisions_tunnel = value(MetricCounter::RoutingDecisionsTunnel);
  s.routing_decisions_bypass = value(MetricCounter::RoutingDecisionsBypass);
  s.routing_decisions_block = value(MetricCounter::RoutingDecisionsBlock);

  // These fields repeat figures already in the snapshot. messages_per_second is the receive rate
  // only, and decrypt_latency_avg truncates the average to whole microseconds, so 1.9 gives 1.
  s.messages_sent = s.messages_sent_total;
  s.messages_received = s.messages_received_total;
  s.messages_per_second = s.messages_received_per_sec;
  s.decrypt_latency_p50 = s.decryption_p50_us;
  s.decrypt_latency_p99 = s.decryption_p99_us;
  s.decrypt_latency_avg = static_cast<uint64_t>(s.avg_decrypt_time_us);
  s.reorder_events = value(MetricCounter::ReorderEvents);
  s.dropped_messages = value(MetricCounter::DroppedMessages);
  return s;
}

}  // namespace kavlo::stats
