#pragma once
// The process-wide logger: one plain-text line per event on standard output.
//
//   2026-01-02T03:04:05.123456Z  INFO kavlo::tunnel: message

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kavlo::log {

enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// init sets the level from the -v count and the colour flag from NO_COLOR.
void init(uint8_t verbose);
// configure sets level and colours directly (tests).
void configure(Level max, bool color);
bool enabled(Level level);

// format_line lays out one event; `now_us` is microseconds since the Unix epoch.
std::string format_line(Level level, std::string_view target, std::string_view message, int64_t now_us,
                        bool color);

// write emits one event, if its level is enabled.
void write(Level level, std::string_view target, std::string_view message);

// write_stdout writes raw text through the logger's writer, so it stays in
// order with log lines; it returns 0 or the error of the write that failed.
int write_stdout(std::string_view text);

// Sink replaces standard output (tests); nullptr restores it.
using Sink = void (*)(std::string_view line);
void set_sink(Sink sink);

}  // namespace kavlo::log

#define KAVLO_LOG(level, target, ...)                                         \
  do {                                                                        \
    if (::kavlo::log::enabled(level))                                         \
      ::kavlo::log::write(level, target, ::fmt::format(__VA_ARGS__));         \
  } while (0)

#define LOG_ERROR(target, ...) KAVLO_LOG(::kavlo::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) KAVLO_LOG(::kavlo::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) KAVLO_LOG(::kavlo::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) KAVLO_LOG(::kavlo::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) KAVLO_LOG(::kavlo::log::Level::Trace, target, __VA_ARGS__)
