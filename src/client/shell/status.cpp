/*
 * Prints the client status report: whether the process named in the data directory's PID file is
 * alive, then a box with the newest saved statistics and, when asked, the most recent entries.
 * show_status reads and checks the PID file first, then prints the box in two pieces, the head and
 * then the body, each through print. A bad PID file therefore fails the command before anything is
 * shown. The statistics history is loaded on the blocking executor, and a failure to load it is
 * drawn inside the box rather than failing the command. The formatting helpers depend only on
 * their arguments.
 */
#include "client/shell/status.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/civil_time.hpp"
#include "core/text_file.hpp"
#include "core/parse_int.hpp"
#include "client/shell/pid_file.hpp"
#include "client/shell/runtime.hpp"
#include "client/stats/stats.hpp"
#include "core/log.hpp"

namespace kavlo::shell {
namespace {

// print writes a part of the report, which is the command's result: a
// failed write is its error, except a reader that left (a closed pipe),
// which only ends what is shown.
Result<void> print(std::string_view text) {
  const int e = log::write_stdout(text);
  // A closed pipe counts as success, so show_status carries on and its later prints meet the same
  // closed pipe.
  if (e == 0 || e == EPIPE) return Result<void>{};
  return Error::from_errno(e);
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string spaces(size_t n) { return std::string(n, ' '); }

// All the box rows share this rule of 62 copies of one character.
const std::string kRule = repeat("═", 62);

// The box rows; values stand in the middle, so the right edge moves with them.
std::string top_row() { return "╔" + kRule + "╗\n"; }
std::string separator_row() { return "╠" + kRule + "╣\n"; }
std::string bottom_row() { return "╚" + kRule + "╝\n"; }
// Callers pick `pad` per label so a typical value reaches the rule. For example, "PID: " with pad
// 49 uses 2+5+49 = 56 columns, which leaves 6 for the value.
std::string value_row(std::string_view label, std::string_view value, size_t pad) {
  return fmt::format("║  {}{}{}║\n", label, value, spaces(pad));
}

// Rust-style trim: Unicode White_Space at both ends.
size_t whitespace_len(std::string_view s, bool from_end) {
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  const char c = from_end ? s.back() : s.front();
  // The ASCII cases are the space and tab through carriage return; otherwise the longest match
  // from the table decides how many bytes to drop.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view w : kMultiByte)
    if (from_end ? s.ends_with(w) : s.starts_with(w)) return w.size();
  return 0;
}

// Each loop keeps stripping while whitespace_len finds a match, so runs of mixed whitespace are
// removed entirely and an all-whitespace string becomes empty.
std::string_view trim(std::string_view s) {
  while (size_t n = whitespace_len(s, false)) s.remove_prefix(n);
  while (size_t n = whitespace_len(s, true)) s.remove_suffix(n);
  return s;
}

bool can_stat(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

bool is_process_running(uint32_t pid) {
  // kill() reads 0 and negative numbers as process groups, never one process.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

std::string format_timestamp(uint64_t unix_secs) {
  const CivilTime c = civil_from_unix(static_cast<int64_t>(unix_secs));
  if (c.year < -262143 || c.year > 262142) return "1970-01-01 00:00:00";
  const unsigned rem = c.second_of_day;
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", format_iso_year(c.year), c.month, c.day, rem / 3600,
                     rem % 3600 / 60, rem % 60);
}

// A comma goes before every digit whose count of remaining digits is a multiple of three. For
// example, 1234567 has 7 digits, so commas land before i=1 and i=4, giving "1,234,567".
std::string format_with_thousands(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string format_bytes(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{:.2f} B", static_cast<double>(bytes));
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

// Hours are not wrapped at 24: 90061 seconds shows as "25:01:01".
std::string format_uptime(uint64_t secs) {
  return fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs % 3600 / 60, secs % 60);
}

asio::awaitable<Result<void>> show_status(asio::any_io_executor blocking, std::filesystem::path data_dir,
                                          uint64_t entries) {
  const std::filesystem::path pid_path = data_dir / kPidFileName;

  // Settle the process state before printing anything, so a bad PID file
  // fails the command with nothing half-drawn.
  bool running = false;
  // A missing PID file simply means Stopped. A present one that cannot be read or parsed ends the
  // command with that error.
  if (can_stat(pid_path)) {
    auto text = read_text_file(pid_path);
    if (!text) co_return std::move(text).error();
    // Surrounding whitespace such as a trailing newline is stripped before the number is parsed.
    auto pid = parse_unsigned<uint32_t>(trim(*text));
    if (!pid) co_return Error(std::string(pid.error()));
    running = is_process_running(*pid);
  }

  std::string head = top_row() + "║" + spaces(20) + "KAVLO Client Status" + spaces(22) + "║\n" + separator_row();
  if (running) {
    head += "║  Status: \x1b[32mRunning\x1b[0m" + spaces(46) + "║\n";
    // The file may have gone since; then the row is simply left out.
    if (can_stat(pid_path)) {
      // The row shows the file's text, not the parsed number.
      if (auto text = read_text_file(pid_path)) head += value_row("PID: ", trim(*text), 49);
    }
  } else {
    head += "║  Status: \x1b[31mStopped\x1b[0m" + spaces(45) + "║\n";
  }
  if (auto p = print(head); !p) co_return p;

  // The head has already been printed at this point, so any failure from here on is reported
  // inside the box.
  auto history = co_await stats::StatsHistory::load(blocking, data_dir);
  std::string body = separator_row();
  if (!history) {
    body += value_row("Error loading stats: ", history.error().message(), 34);
    body += bottom_row();
    co_return print(body);
  }
  const auto& list = history->entries;
  body += value_row("Historical Stats (", fmt::format("{} entries)", list.size()), 32);
  body += separator_row();
  if (list.size() == 0) {
    body += "║  No historical data available" + spaces(30) + "║\n";
    body += bottom_row();
    co_return print(body);
  }
  const stats::StatsEntry& newest = list.back();
  const stats::MetricsSnapshot& s = newest.snapshot;
  body += value_row("Last Update: ", format_timestamp(newest.timestamp_secs), 35);
  body += value_row("Connection Uptime: ", format_uptime(s.connection_uptime_secs), 30);
  body += value_row("Messages Sent: ", format_with_thousands(s.messages_sent_total), 33);
  body += value_row("Messages Received: ", format_with_thousands(s.messages_received_total), 29);
  body += value_row("Data Sent: ", format_bytes(s.bytes_sent_total), 38);
  body += value_row("Data Received: ", format_bytes(s.bytes_received_total), 34);
  // The recent list appears only with at least two entries, even when `entries` asks for more.
  if (entries != 0 && list.size() >= 2) {
    body += separator_row();
    body += value_row("Recent Entries (last ", fmt::format("{})", entries), 32);
    body += separator_row();
    // Rows run from the newest backwards. With entries=5 and 3 stored, k = 0..2 shows list[2],
    // list[1] and list[0].
    const uint64_t shown = std::min<uint64_t>(entries, list.size());
    for (uint64_t k = 0; k < shown; ++k) {
      const stats::StatsEntry& e = list[list.size() - 1 - k];
      body += value_row("", fmt::format("{} - {:.1f} msg/s", format_timestamp(e.timestamp_secs),
                                        e.snapshot.messages_received_per_sec),
                        27);
    }
  }
  body += bottom_row();
  co_return print(body);
}

}  // namespace kavlo::shell
