#include "client/stats/stats.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async/spawn_blocking.hpp"
#include "core/log.hpp"
#include "core/text_file.hpp"

namespace kavlo {

namespace asio = boost::asio;

namespace {

void append_snapshot(std::string& out, const MetricsSnapshot& s, std::string_view indent) {
  bool first = true;
  auto key = [&](std::string_view name) {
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
  out += entries.empty() ? "]" : "\n  ]";
  out += fmt::format(",\n  \"max_size\": {},\n  \"collection_interval_secs\": {}\n}}", max_size,
                     collection_interval_secs);
  return out;
}

std::string format_json_double(double v) {
  if (!std::isfinite(v)) return "null";
  // Shortest round-trip digits, then laid out with a point or an exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view e_text = sci.substr(e_pos + 1);
  if (e_text.front() == '+') e_text.remove_prefix(1);
  std::from_chars(e_text.data(), e_text.data() + e_text.size(), exp10);
  const int len = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point
  const int k = point - len;    // exponent of the last digit
  if (k >= 0 && point <= 16) {
    out += digits + std::string(static_cast<size_t>(k), '0') + ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (len == 1) {
    out += fmt::format("{}e{}", digits, point - 1);
  } else {
    out += fmt::format("{}.{}e{}", digits[0], digits.substr(1), point - 1);
  }
  return out;
}

asio::awaitable<Result<StatsHistory>> StatsHistory::load(asio::any_io_executor blocking,
                                                          std::filesystem::path dir) {
  const std::filesystem::path path = dir / kStatsFileName;
  struct stat st;
  // A file that cannot even be examined counts as no history at all.
  if (::stat(path.c_str(), &st) != 0) co_return create();
  auto text = co_await spawn_blocking(blocking, [&] { return read_text_file(path); });
  if (!text) co_return std::move(text).error();
  auto history = from_json(*text);
  if (!history) co_return std::move(history).error();
  LOG_INFO("kavlo::stats", "Loaded {} stats entries from {}", history->entries.size(), path.string());
  co_return std::move(*history);
}

}  // namespace kavlo
