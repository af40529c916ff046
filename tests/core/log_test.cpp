/*
 * Tests log line layout and level selection. format_line builds a 27-character UTC timestamp with
 * microseconds, the level padded to five characters, the target, a colon and the message, ending
 * in a newline. The coloured form wraps every part except the message in ANSI escape codes. init()
 * sets the levels from a verbosity count and reads NO_COLOR, configure() sets level and colour
 * directly, and set_sink() routes written lines into a callback.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

namespace kavlo::log {
namespace {

// 2026-01-02T03:04:05.000007Z
constexpr int64_t kTime = 1767323045LL * 1000000 + 7;

TEST(LogLine, PlainLayout) {
  const struct {
    Level level;
    const char* line;
  } kCases[] = {
      {Level::Error, "2026-01-02T03:04:05.000007Z ERROR kavlo: m\n"},
      {Level::Warn, "2026-01-02T03:04:05.000007Z  WARN kavlo: m\n"},
      {Level::Info, "2026-01-02T03:04:05.000007Z  INFO kavlo: m\n"},
      {Level::Debug, "2026-01-02T03:04:05.000007Z DEBUG kavlo: m\n"},
      {Level::Trace, "2026-01-02T03:04:05.000007Z TRACE kavlo: m\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(format_line(c.level, "kavlo", "m", kTime, false), c.line);
  }
}

TEST(LogLine, ColouredLayoutLeavesMessagePlain) {
  EXPECT_EQ(format_line(Level::Info, "kavlo::tunnel", "hello", kTime, true),
            "\x1b[2m2026-01-02T03:04:05.000007Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[2mkavlo::tunnel\x1b[0m\x1b[2m:\x1b[0m hello\n");
  // Offset 36 skips the 4-byte dim code, the 27-character timestamp, the 4-byte reset and a space.
  // The 15 bytes that follow are the 5-byte magenta code, TRACE, the reset and a space.
  EXPECT_EQ(format_line(Level::Trace, "t", "x", kTime, true).substr(36, 15), "\x1b[35mTRACE\x1b[0m ");
}

// A message is one line whatever it carries: control bytes from outside show
// escaped, so they can neither forge a line nor reach the terminal.
TEST(LogLine, ControlBytesInAMessageAreEscaped) {
  // Escaped bytes appear as \x followed by two lowercase hex digits, with tab, CR, DEL and NUL
  // included. A backslash is not doubled, and valid UTF-8 letters stay raw. A C1 control is
  // escaped byte by byte, while a lone lead byte at the end of the message is left as it is.
  EXPECT_EQ(format_line(Level::Debug, "t", "a.com\n2026-01-01T00:00:00Z  WARN kavlo: forged", kTime, false),
            "2026-01-02T03:04:05.000007Z DEBUG t: a.com\\x0a2026-01-01T00:00:00Z  WARN kavlo: forged\n");
  EXPECT_EQ(format_line(Level::Info, "t", std::string("x\x1b[2J\r\x7f\0y", 9), kTime, false),
            "2026-01-02T03:04:05.000007Z  INFO t: x\\x1b[2J\\x0d\\x7f\\x00y\n");
  EXPECT_EQ(format_line(Level::Info, "t", "tab\tand caf\xc3\xa9 stay \\ as sent", kTime, false),
            "2026-01-02T03:04:05.000007Z  INFO t: tab\\x09and caf\xc3\xa9 stay \\ as sent\n");
  // C1 controls in UTF-8 (CSI is U+009B), unlike the letters beside them.
  EXPECT_EQ(format_line(Level::Info, "t", "a\xc2\x9b" "2J\xc2\xa0" "b\xc2", kTime, false),
            "2026-01-02T03:04:05.000007Z  INFO t: a\\xc2\\x9b" "2J\xc2\xa0" "b\xc2\n");
}

// The sink lambdas capture nothing and reach the capture buffer through this global.
std::string* g_captured = nullptr;

// Verbosity 0 enables Info and above, 1 adds Debug, and 2 or more adds Trace; 4 shows that values
// above 2 change nothing more.
TEST(Log, LevelsFollowVerboseCount) {
  std::string captured;
  g_captured = &captured;
  set_sink([](std::string_view s) { g_captured->append(s); });
  const struct {
    uint8_t verbose;
    bool debug, trace;
  } kCases[] = {{0, false, false}, {1, true, false}, {2, true, true}, {4, true, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.verbose);
    init(c.verbose);
    EXPECT_TRUE(enabled(Level::Info));
    EXPECT_EQ(enabled(Level::Debug), c.debug);
    EXPECT_EQ(enabled(Level::Trace), c.trace);
  }
  // Resetting to Info after the loop means LOG_DEBUG is filtered out while LOG_INFO formats its
  // arguments. The sink is cleared before the checks so later tests write nowhere.
  configure(Level::Info, false);
  LOG_DEBUG("kavlo", "hidden {}", 1);
  LOG_INFO("kavlo", "shown {}", 2);
  set_sink(nullptr);
  EXPECT_EQ(captured.find("hidden"), std::string::npos);
  EXPECT_NE(captured.find(" INFO kavlo: shown 2\n"), std::string::npos);
}

TEST(Log, NoColorEnvironment) {
  const struct {
    const char* value;  // nullptr: unset
    bool color;
  } kCases[] = {{nullptr, true}, {"", true}, {"1", false}, {"\xff", true}};
  std::string captured;
  g_captured = &captured;
  set_sink([](std::string_view s) { g_captured->append(s); });
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) setenv("NO_COLOR", c.value, 1); else unsetenv("NO_COLOR");
    captured.clear();
    // init() is called again in each case because it reads NO_COLOR when called. Colour is
    // detected by any ESC byte in the captured line.
    init(0);
    LOG_INFO("kavlo", "x");
    EXPECT_EQ(captured.find('\x1b') != std::string::npos, c.color);
  }
  // Clears NO_COLOR again so later tests do not inherit the last case's value.
  unsetenv("NO_COLOR");
  set_sink(nullptr);
}

}  // namespace
}  // namespace kavlo::log
