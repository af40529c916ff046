/*
 * Writes the statistics history as indented JSON text and loads it from the data directory.
 * to_json emits the entries, max_size and collection_interval_secs. append_snapshot writes each
 * entry's snapshot by walking the field list, so keys appear in declaration order and each value
 * is formatted by its C++ type. load runs the file read on the blocking executor and hands the
 * text to from_json.
 */
#include "client/stats/stats.hpp"

#include <sys/stat.h>

#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async/spawn_blocking.hpp"
#include "core/json/writer.hpp"
#include "core/log.hpp"
#include "core/text_file.hpp"

namespace kavlo::stats {

namespace asio = boost::asio;

namespace {

// Times and statuses are written as quoted strings. Doubles go through format_json_double, so NaN
// and infinities become null, and unsigned counts are written as plain decimal.
void append_snapshot(std::string& out, const MetricsSnapshot& s, std::string_view indent) {
  bool first = true;
  auto key = [&](std::string_view name) {
    // The first key follows a bare newline and each later one a comma and newline, so no trailing
    // comma is ever written.
    out += first ? "\n" : ",\n";
    first = false;
    out += fmt::format("{}\"{}\": ", indent, name);
  };
  auto put = [&](std::string_view name, const auto& v) {
    key(name);
    using V = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<V, UtcTime>) {
      out += fmt::format("\"{}\"", format_rfc3339(v));
    } else if constexpr (std::is_same_v<V, ConnectionStatus>) {
      out += fmt::format("\"{}\"", connection_status_name(v));
    } else if constexpr (std::is_same_v<V, double>) {
      out += format_json_double(v);
    } else {
      out += std::to_string(v);
    }
  };
#define KAVLO_WRITE_FIELD(kind, name) put(#name, s.name);
  KAVLO_METRICS_FIELDS(KAVLO_WRITE_FIELD)
#undef KAVLO_WRITE_FIELD
}

}  // namespace

StatsHistory StatsHistory::create() {
  StatsHistory h;
  h.entries.reserve(kDefaultMaxSize);
  return h;
}

std::string StatsHistory::to_json() const {
  std::string out = "{\n  \"entries\": [";
  for (size_t i = 0; i < entries.size(); ++i) {
    const StatsEntry& e = entries[i];
    out += i == 0 ? "\n" : ",\n";
    out += fmt::format("    {{\n      \"timestamp_secs\": {},\n      \"snapshot\": {{", e.timestamp_secs);
    append_snapshot(out, e.snapshot, "        ");
    out += "\n      }\n    }";
  }
  // An empty list closes as [] on the same line. Otherwise the closing bracket goes on its own
  // line, indented.
  out += entries.empty() ? "]" : "\n  ]";
  out += fmt::format(",\n  \"max_size\": {},\n  \"collection_interval_secs\": {}\n}}", max_size,
                     collection_interval_secs);
  return out;
}

std::string format_json_double(double v) {
  if (!std::isfinite(v)) return "null";
  return json::format_f64(v);
}

asio::awaitable<Result<StatsHistory>> StatsHistory::load(asio::any_io_executor blocking,
                                                          std::filesystem::path dir) {
  const std::filesystem::path path = dir / kStatsFileName;
  struct stat st;
  // A file that cannot even be examined counts as no history at all.
  if (::stat(path.c_str(), &st) != 0) co_return create();
  auto text = co_await async::spawn_blocking(blocking, [&] { return read_text_file(path); });
  // Read and parse errors are returned to the caller rather than turned into an empty history,
  // unlike a file that stat cannot examine.
  if (!text) co_return std::move(text).error();
  auto history = from_json(*text);
  if (!history) co_return std::move(history).error();
  LOG_INFO("kavlo::stats", "Loaded {} stats entries from {}", history->entries.size(), path.string());
  co_return std::move(*history);
}

}  // namespace kavlo::stats
