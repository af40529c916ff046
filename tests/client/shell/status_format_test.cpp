/*
 * Table-driven checks of the status formatters. They cover timestamps from seconds since the
 * epoch, including values read as signed and years out of range, digit grouping, byte sizes in
 * 1024-based units with two decimals, and hour-minute-second uptimes.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/shell/status.hpp"

namespace kavlo::shell {
namespace {

TEST(StatusFormat, Timestamp) {
  const struct {
    uint64_t secs;
    const char* text;
  } kCases[] = {
      {0, "1970-01-01 00:00:00"},
      {1735725960, "2025-01-01 10:06:00"},
      {951782400, "2000-02-29 00:00:00"},
      {253402300799, "9999-12-31 23:59:59"},
      {253402300800, "+10000-01-01 00:00:00"},
      {18446744073709551615ull, "1969-12-31 23:59:59"},  // read as -1
      {static_cast<uint64_t>(-62167219200 - 86400), "-0001-12-31 00:00:00"},
      {8210266876799ull, "+262142-12-31 23:59:59"},
      {8210266876800ull, "1970-01-01 00:00:00"},  // year 262143: out of range
      {static_cast<uint64_t>(INT64_MIN), "1970-01-01 00:00:00"},
  };
  for (const auto& c : kCases) {
    // The label names the expected text, since one loop runs every case and a failure would not
    // otherwise say which.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_timestamp(c.secs), c.text);
  }
}

TEST(StatusFormat, NumbersBytesAndUptime) {
  const struct {
    uint64_t n;
    const char* thousands;
  } kThousands[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"},
                    {18446744073709551615ull, "18,446,744,073,709,551,615"}};
  for (const auto& c : kThousands) EXPECT_EQ(format_with_thousands(c.n), c.thousands);

  const struct {
    uint64_t n;
    const char* text;
  } kBytes[] = {{0, "0.00 B"},         {1023, "1023.00 B"},          {1024, "1.00 KB"},
                {1536, "1.50 KB"},     {1048575, "1024.00 KB"},      {1048576, "1.00 MB"},
                {5368709120, "5.00 GB"}, {1125899906842624, "1024.00 TB"}, {18446744073709551615ull, "16777216.00 TB"}};
  // Units step by 1024 and stop at TB. 1536 gives 1.50 KB, and 1048575 gives 1024.00 KB because
  // the unit is chosen before rounding. The largest value, 2^64 - 1, gives 16777216.00 TB.
  for (const auto& c : kBytes) EXPECT_EQ(format_bytes(c.n), c.text);

  EXPECT_EQ(format_uptime(0), "00:00:00");
  EXPECT_EQ(format_uptime(3725), "01:02:05");
  // 360000 s is 100 hours: hours are neither wrapped at 24 nor cut to two digits.
  EXPECT_EQ(format_uptime(360000), "100:00:00");
}

// Passed to kill, 0 addresses the caller's process group, and values from 2147483648 up become
// zero or negative as a signed PID. Such values address groups or every process, so they must
// report not running.
TEST(StatusProcess, GroupIdsAreNeverRunning) {
  EXPECT_TRUE(is_process_running(static_cast<uint32_t>(::getpid())));
  EXPECT_FALSE(is_process_running(0));
  EXPECT_FALSE(is_process_running(2147483648u));
  EXPECT_FALSE(is_process_running(4294967295u));  // kill(-1, 0) would address every process
}

}  // namespace
}  // namespace kavlo::shell
