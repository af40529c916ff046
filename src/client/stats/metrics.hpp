/*
 * Defines the statistics snapshot once, as an X-macro field list, so that the struct below, the
 * JSON writer in stats.cpp and the JSON reader in stats_json.cpp all expand the same list and
 * share one field order. Each field's kind maps through metrics_field to a C++ type: Time to
 * UtcTime, Health to ConnectionStatus, U64 to uint64_t and F64 to double. The header also declares
 * the status name conversions and the RFC 3339 text form of UtcTime used for the timestamp field.
 */
#pragma once
// MetricsSnapshot: the figures of one statistics entry, in file order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavlo::stats {

// The numbers are explicit so each status keeps its value. The JSON form uses the names instead,
// so stored files do not depend on these numbers.
enum class ConnectionStatus : uint8_t { Disconnected = 0, Connecting = 1, Connected = 2, Reconnecting = 3 };

// Gives the text that append_snapshot writes between quotes for the connection_health field.
std::string_view connection_status_name(ConnectionStatus s);
std::optional<ConnectionStatus> connection_status_from_name(std::string_view name);

// UtcTime: an instant in UTC with nanosecond resolution.
struct UtcTime {
  int64_t secs = 0;    // since the Unix epoch
  uint32_t nanos = 0;  // 0..999999999
  bool operator==(const UtcTime&) const = default;
};

// format_rfc3339 writes "2025-01-01T10:00:00Z", with 3, 6 or 9 fraction digits when needed.
std::string format_rfc3339(UtcTime t);
// parse_rfc3339 reads a date-time with any offset into UTC; the error is the date parser's text.
std::optional<UtcTime> parse_rfc3339(std::string_view text, std::string* error);

// The 54 fields: X(kind, name) with kind Time, Health, U64 or F64.
#define KAVLO_METRICS_FIELDS(X)              \
  X(Time, timestamp)                         \
  X(Health, connection_health)               \
  X(U64, connection_uptime_secs)             \
  X(U64, bytes_sent_total)                   \
  X(U64, bytes_received_total)               \
  X(U64, messages_sent_total)                \
  X(U64, messages_received_total)            \
  X(F64, bytes_sent_per_sec)                 \
  X(F64, bytes_received_per_sec)             \
  X(F64, messages_sent_per_sec)              \
  X(F64, messages_received_per_sec)          \
  X(U64, dns_lookup_p50_us)                  \
  X(U64, dns_lookup_p99_us)                  \
  X(U64, encryption_p50_us)                  \
  X(U64, encryption_p99_us)                  \
  X(U64, decryption_p50_us)                  \
  X(U64, decryption_p99_us)                  \
  X(U64, websocket_send_p50_us)              \
  X(U64, websocket_send_p99_us)              \
  X(U64, routing_decision_p50_us)            \
  X(U64, routing_decision_p99_us)            \
  X(U64, active_connections)                 \
  X(U64, active_proxy_connections)           \
  X(U64, reorder_buffer_depth)               \
  X(U64, memory_usage_bytes)                 \
  X(U64, total_errors)                       \
  X(U64, dns_errors)                         \
  X(U64, crypto_errors)                      \
  X(U64, websocket_errors)                   \
  X(U64, routing_errors)                     \
  X(U64, timeout_errors)                     \
  X(U64, encrypt_count)                      \
  X(U64, decrypt_count)                      \
  X(F64, avg_encrypt_time_us)                \
  X(F64, avg_decrypt_time_us)                \
  X(U64, messages_skipped)                   \
  X(U64, socks5_connections_total)           \
  X(U64, socks5_connections_tunneled)        \
  X(U64, socks5_connections_bypassed)        \
  X(U64, socks5_connections_blocked)         \
  X(F64, dns_cache_hit_rate)                 \
  X(U64, dns_cache_size)                     \
  X(U64, routing_decisions_total)            \
  X(U64, routing_decisions_tunnel)           \
  X(U64, routing_decisions_bypass)           \
  X(U64, routing_decisions_block)            \
  X(U64, messages_sent)                      \
  X(U64, messages_received)                  \
  X(F64, messages_per_second)                \
  X(U64, decrypt_latency_p50)                \
  X(U64, decrypt_latency_p99)                \
  X(U64, decrypt_latency_avg)                \
  X(U64, reorder_events)                     \
  X(U64, dropped_messages)

namespace metrics_field {
using Time = UtcTime;
using Health = ConnectionStatus;
using U64 = uint64_t;
using F64 = double;
}  // namespace metrics_field

// Every field is value-initialised by the macro's braces, so a fresh snapshot holds zeros, the
// epoch and Disconnected (value 0). The defaulted == compares all 54 fields in declaration order.
struct MetricsSnapshot {
// Each X(kind, name) expands to one member. For example, X(U64, dns_errors) becomes
// metrics_field::U64 dns_errors{};, which is a uint64_t.
#define KAVLO_DECLARE_FIELD(kind, name) metrics_field::kind name{};
  KAVLO_METRICS_FIELDS(KAVLO_DECLARE_FIELD)
#undef KAVLO_DECLARE_FIELD
  bool operator==(const MetricsSnapshot&) const = default;
};

}  // namespace kavlo::stats
