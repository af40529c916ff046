#include "core/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/utf8.hpp"

namespace kavlo::log {
namespace {

std::atomic<uint8_t> g_max{static_cast<uint8_t>(Level::Info)};
std::atomic<bool> g_color{true};
std::atomic<Sink> g_sink{nullptr};
std::mutex g_write_mu;

std::string_view level_text(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?????";
}

std::string_view level_color(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

// write_all: 0, or the error of the write that failed.
int write_all(std::string_view text) {
  if (auto sink = g_sink.load()) {
    sink(text);
    return 0;
  }
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// control_at: the length of the control character at `i` (0 when there is
// none): C0 and DEL are one byte, C1 (U+0080..U+009F, which terminals obey
// too) is two in UTF-8.
size_t control_at(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x20 || b == 0x7F) return 1;
  if (b == 0xC2 && i + 1 < s.size()) {
    const auto next = static_cast<unsigned char>(s[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

bool has_control(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (control_at(s, i)) return true;
  return false;
}

// one_line shows control characters in a message as \xNN: text from outside
// (a name from the network, a peer's error) cannot forge a log line or send
// the terminal escape sequences.
std::string one_line(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 8);
  for (size_t i = 0; i < message.size();) {
    const size_t n = control_at(message, i);
    if (n == 0) {
      out += message[i++];
      continue;
    }
    for (size_t k = 0; k < n; ++k, ++i) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(message[i]));
  }
  return out;
}

}  // namespace

void init(uint8_t verbose) {
  Level max = verbose == 0 ? Level::Info : verbose == 1 ? Level::Debug : Level::Trace;
  const char* nc = std::getenv("NO_COLOR");
  bool color = !(nc != nullptr && nc[0] != '\0' && valid_utf8(nc));
  configure(max, color);
}

void configure(Level max, bool color) {
  g_max.store(static_cast<uint8_t>(max));
  g_color.store(color);
}

bool enabled(Level level) { return static_cast<uint8_t>(level) <= g_max.load(std::memory_order_relaxed); }

std::string format_line(Level level, std::string_view target, std::string_view message, int64_t now_us,
                        bool color) {
  std::string escaped;
  if (has_control(message)) {
    escaped = one_line(message);
    message = escaped;
  }
  int64_t secs = now_us / 1000000;
  int64_t micros = now_us % 1000000;
  if (micros < 0) {
    micros += 1000000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  auto ts = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  if (!color) return fmt::format("{} {} {}: {}\n", ts, level_text(level), target, message);
  return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}\x1b[0m\x1b[2m:\x1b[0m {}\n", ts, level_color(level),
                     level_text(level), target, message);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  auto now = std::chrono::system_clock::now();
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::string line = format_line(level, target, message, us, g_color.load(std::memory_order_relaxed));
  std::lock_guard lock(g_write_mu);
  write_all(line);  // a log line that cannot be written is dropped; the program goes on
}

int write_stdout(std::string_view text) {
  std::lock_guard lock(g_write_mu);
  return write_all(text);
}

void set_sink(Sink sink) { g_sink.store(sink); }

}  // namespace kavlo::log
