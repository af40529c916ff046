/*
 * Checks RFC 3339 parsing and formatting in UTC, the JSON text chosen for doubles, the default
 * history's JSON, and the fixed-capacity EntryQueue under StatsHistory.
 */
#include "client/stats/metrics.hpp"

#include <gtest/gtest.h>

#include "client/stats/stats.hpp"

namespace kavlo::stats {
namespace {

// An offset is subtracted to reach UTC: 10:00+02:00 becomes 08:00, and 00:30-01:30 becomes 02:00.
// A lowercase t or z, or a space in place of T, is accepted. Fractions are cut to nine digits.
// Second 60 is kept. Year 0 at +01:00 rolls back into year -1. A field cut short reads as
// premature end, and a wrong character reads as invalid characters.
TEST(Rfc3339, ReadsAnyOffsetIntoUtc) {
  const struct {
    const char* text;
    const char* utc;  // nullptr: error expected
    const char* error;
  } kCases[] = {
      {"2025-01-01T10:00:00Z", "2025-01-01T10:00:00Z", nullptr},
      {"2025-01-01T10:00:00+02:00", "2025-01-01T08:00:00Z", nullptr},
      {"2025-01-01t00:30:00-01:30", "2025-01-01T02:00:00Z", nullptr},
      {"2025-01-01 10:00:00.5z", "2025-01-01T10:00:00.500Z", nullptr},
      {"2025-01-01T10:00:00.000001Z", "2025-01-01T10:00:00.000001Z", nullptr},
      {"2025-01-01T10:00:00.1234567891Z", "2025-01-01T10:00:00.123456789Z", nullptr},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z", nullptr},
      {"0000-01-01T00:00:00+01:00", "-0001-12-31T23:00:00Z", nullptr},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", nullptr},
      {"2023-02-29T00:00:00Z", nullptr, "input is out of range"},
      {"2025-01-01T24:00:00Z", nullptr, "input is out of range"},
      {"2025-01-01T10:00:00+24:00", nullptr, "input is out of range"},
      {"2025-01-01T10:00:00", nullptr, "premature end of input"},
      {"2025-01-01", nullptr, "premature end of input"},
      {"2025-01-01T10:00:00.Z", nullptr, "input contains invalid characters"},
      {"2025/01/01T10:00:00Z", nullptr, "input contains invalid characters"},
      {"2025-01-01T10:00:00Zx", nullptr, "trailing input"},
      {"", nullptr, "premature end of input"},
      // A field cut short, or with a bad character (a sign too) before its end.
      {"202", nullptr, "premature end of input"},
      {"2025-1", nullptr, "premature end of input"},
      {"2025-1x-01T10:00:00Z", nullptr, "input contains invalid characters"},
      {"2025-+1-01T10:00:00Z", nullptr, "input contains invalid characters"},
      {"2025-01-01T1", nullptr, "premature end of input"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string error;
    auto t = parse_rfc3339(c.text, &error);
    if (c.utc) {
      ASSERT_TRUE(t) << error;
      EXPECT_EQ(format_rfc3339(*t), c.utc);
    } else {
      EXPECT_FALSE(t);
      EXPECT_EQ(error, c.error);
    }
  }
}

// Whole values keep a ".0". Exponent form starts at 1e16 upward and below 0.00001, so 1e15 and
// 0.00001 stay positional while 0.000001 becomes 1e-6. NaN and infinity have no JSON number and
// are written as null.
TEST(StatsJson, DoublesAreShortestWithPointOrExponent) {
  const struct {
    double v;
    const char* text;
  } kCases[] = {
      {0.0, "0.0"},         {-0.0, "-0.0"},     {1.0, "1.0"},       {12.5, "12.5"},
      {0.1, "0.1"},         {1.26, "1.26"},     {1e21, "1e21"},     {1e15, "1000000000000000.0"},
      {1e16, "1e16"},       {1.5e16, "1.5e16"}, {123456.789, "123456.789"},
      {0.0001, "0.0001"},   {0.00001, "0.00001"}, {0.000001, "1e-6"},  {1.5e-7, "1.5e-7"}, {-2.5, "-2.5"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_json_double(c.v), c.text);
  }
}

// A new history holds no entries, a max_size of 120 and a 180-second interval.
TEST(StatsJson, EmptyHistoryIsFiveLines) {
  EXPECT_EQ(StatsHistory::create().to_json(),
            "{\n  \"entries\": [],\n  \"max_size\": 120,\n  \"collection_interval_secs\": 180\n}");
}

// create() reserves room for max_size entries up front, and popping an empty queue does nothing.
// Capacity stays fixed through 120 pushes and a pop followed by a push. Indexing counts from the
// oldest entry, so after dropping entry 0 the entries read 1 to 120.
TEST(StatsHistoryQueue, FirstEntriesNeedNoMoreRoom) {
  StatsHistory h = StatsHistory::create();
  h.entries.pop_front();  // nothing to drop yet
  EXPECT_TRUE(h.entries.empty());
  EntryQueue<StatsEntry> unreserved;
  unreserved.pop_front();
  EXPECT_TRUE(unreserved.empty());
  const size_t room = h.entries.capacity();
  EXPECT_GE(room, 120u);
  for (uint64_t i = 0; i < 120; ++i) h.entries.push_back(StatsEntry{i, {}});
  EXPECT_EQ(h.entries.capacity(), room);
  h.entries.pop_front();
  h.entries.push_back(StatsEntry{120, {}});
  EXPECT_EQ(h.entries.capacity(), room);
  EXPECT_EQ(h.entries.front().timestamp_secs, 1u);
  EXPECT_EQ(h.entries.back().timestamp_secs, 120u);
  for (size_t i = 0; i < h.entries.size(); ++i) EXPECT_EQ(h.entries[i].timestamp_secs, i + 1);
}

}  // namespace
}  // namespace kavlo::stats
