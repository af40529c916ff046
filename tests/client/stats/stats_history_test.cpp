/*
 * Tests StatsHistory's JSON form and its load from a state directory. to_json writes a fixed,
 * indented layout that from_json reads back. from_json also takes positional arrays and unknown
 * keys, and reports errors whose message prefixes are pinned here. snapshot_json cuts one snapshot
 * object out of real to_json output, so error cases can drop or rewrite a single field.
 * StatsHistoryLoad runs load on a one-thread pool from a private io_context. It checks that a
 * missing or unreachable file gives the default history, and that read and parse errors come back
 * with their own messages.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "client/stats/stats.hpp"
#include "core/log.hpp"

namespace kavlo::stats {
namespace {

namespace asio = boost::asio;

// Each value tests an edge case: a byte total above the 32-bit range, 1e21 in exponent form, the
// largest uint64 value, and 123456000 ns printed as .123456.
StatsEntry sample_entry(uint64_t secs, double rate) {
  StatsEntry e;
  e.timestamp_secs = secs;
  e.snapshot.timestamp = UtcTime{static_cast<int64_t>(secs), 123456000};
  e.snapshot.connection_health = ConnectionStatus::Connected;
  e.snapshot.connection_uptime_secs = 3725;
  e.snapshot.bytes_received_total = 5368709120;
  e.snapshot.messages_received_per_sec = rate;
  e.snapshot.avg_decrypt_time_us = 1e21;
  e.snapshot.dns_cache_hit_rate = 0.5;
  e.snapshot.dropped_messages = 18446744073709551615ull;
  return e;
}

// snapshot_json builds a snapshot object with every field, leaving out `skip`
// and putting `replace` as the text of the field it names.
std::string snapshot_json(std::string_view skip = "", std::string_view replace_key = "",
                          std::string_view replace_value = "") {
  StatsHistory h = StatsHistory::create();
  h.entries.push_back(sample_entry(1735725600, 1.0));
  std::string text = h.to_json();
  // Adding the 12 characters of the key text lands on the snapshot's opening brace.
  auto a = text.find("\"snapshot\": ") + 12;
  // The snapshot closes on a newline, six spaces and a brace, and the 8 characters of that text
  // are kept.
  auto b = text.find("\n      }", a) + 8;
  std::string snap = text.substr(a, b - a);
  if (!skip.empty()) {
    // Drop the field's line; a last field takes the comma before it along.
    const size_t at = snap.find("\"" + std::string(skip) + "\": ");
    const size_t start = snap.rfind('\n', at);
    const size_t end = snap.find('\n', at);
    // A line that does not end in a comma is the object's last field. Removing it would leave the
    // previous line's comma dangling, so that comma goes too.
    const bool last = snap[end - 1] != ',';
    snap.erase(start, end - start);
    if (last) snap.erase(snap.rfind(',', start), 1);
  }
  if (!replace_key.empty()) {
    const std::string key = "\"" + std::string(replace_key) + "\": ";
    // The value runs to the next comma or newline, so only single-line scalar values can be
    // replaced this way.
    snap = std::regex_replace(snap, std::regex(key + "[^,\\n]*"), key + std::string(replace_value));
  }
  return snap;
}

std::string history_with_snapshot(const std::string& snap) {
  return R"({"entries": [{"timestamp_secs": 1, "snapshot": )" + snap +
         R"(}], "max_size": 120, "collection_interval_secs": 180})";
}

// Values differing from the defaults show that max_size and the interval are actually written and
// read.
TEST(StatsHistoryJson, RoundTripsThroughItsOwnText) {
  StatsHistory h = StatsHistory::create();
  h.entries.push_back(sample_entry(1735725600, 1.26));
  h.entries.push_back(sample_entry(1735725780, 2.0));
  h.max_size = 50;
  h.collection_interval_secs = 60;
  const std::string text = h.to_json();
  auto back = StatsHistory::from_json(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->entries, h.entries);
  EXPECT_EQ(back->max_size, 50u);
  EXPECT_EQ(back->collection_interval_secs, 60u);

  // Layout: two spaces per level, members on their own lines, file order.
  EXPECT_TRUE(text.starts_with("{\n  \"entries\": [\n    {\n      \"timestamp_secs\": 1735725600,\n"
                               "      \"snapshot\": {\n        \"timestamp\": \"2025-01-01T10:00:00.123456Z\",\n"
                               "        \"connection_health\": \"Connected\",\n"
                               "        \"connection_uptime_secs\": 3725,\n"))
      << text;
  EXPECT_NE(text.find("\n        \"avg_decrypt_time_us\": 1e21,\n"), std::string::npos);
  // dropped_messages is the snapshot's last field: no comma, then the object and entry close
  // before the next entry.
  EXPECT_NE(text.find("\n        \"dropped_messages\": 18446744073709551615\n      }\n    },\n    {\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("\n    }\n  ],\n  \"max_size\": 50,\n  \"collection_interval_secs\": 60\n}")) << text;
}

// A history may be given as the array [entries, max_size, interval], and an entry as
// [timestamp_secs, snapshot]. Trailing whitespace after the document is allowed.
TEST(StatsHistoryJson, AcceptedForms) {
  // Positional records, unknown keys anywhere, a {"Name": null} variant, an offset time.
  std::string snap = snapshot_json("", "connection_health", R"({"Reconnecting": null})");
  snap = std::regex_replace(snap, std::regex("\"timestamp\": \"[^\"]*\""),
                            R"("timestamp": "2025-01-01T10:00:00+02:00", "extra": {"deep": [1, {"x": null}]})");
  const std::string text = "[[[7, " + snap + "]], 50, 60] ";
  auto h = StatsHistory::from_json(text);
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_EQ(h->entries.size(), 1u);
  EXPECT_EQ(h->entries[0].timestamp_secs, 7u);
  EXPECT_EQ(h->entries[0].snapshot.connection_health, ConnectionStatus::Reconnecting);
  EXPECT_EQ(format_rfc3339(h->entries[0].snapshot.timestamp), "2025-01-01T08:00:00Z");
  EXPECT_EQ(h->max_size, 50u);
  EXPECT_EQ(h->collection_interval_secs, 60u);

  // Fields may come in any order, and an unknown top-level key is skipped.
  auto empty = StatsHistory::from_json(R"({"max_size": 1, "entries": [], "x": 1, "collection_interval_secs": 2})");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->entries.size(), 0u);
}

// Most messages end with a line and column position. The positional form needs exactly as many
// elements as the struct has fields, for example 54 for a snapshot.
TEST(StatsHistoryJson, Errors) {
  const struct {
    std::string text;
    std::string message;  // the start of the error's text
  } kCases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected struct StatsHistory at line 1 column 1"},
      {R"({"max_size": 120, "collection_interval_secs": 180})", "missing field `entries` at line 1 column 50"},
      {"[[], 50]", "invalid length 2, expected struct StatsHistory with 3 elements"},
      {"[[], 50, 60, 70]", "trailing characters"},
      {R"({"entries": [], "max_size": 1, "max_size": 2})", "duplicate field `max_size`"},
      {R"({"entries": [], "max_size": -1, "collection_interval_secs": 2})", "invalid value: integer `-1`, expected u64"},
      {R"({"entries": [], "max_size": 1.0, "collection_interval_secs": 2})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"entries": [], "max_size": 1, "collection_interval_secs": 2} x)", "trailing characters at line 1 column 63"},
      {R"({"entries": {}, "max_size": 1, "collection_interval_secs": 2})", "invalid type: map, expected a sequence"},
      {R"({"entries": [[1]], "max_size": 1, "collection_interval_secs": 2})",
       "invalid length 1, expected struct StatsEntry with 2 elements"},
      {R"({"entries": [{"timestamp_secs": 1, "snapshot": []}], "max_size": 1, "collection_interval_secs": 2})",
       "invalid length 0, expected struct MetricsSnapshot with 54 elements"},
      {history_with_snapshot(snapshot_json("dropped_messages")), "missing field `dropped_messages`"},
      {history_with_snapshot(snapshot_json("timestamp")), "missing field `timestamp`"},
      {history_with_snapshot(snapshot_json("", "connection_health", "\"connected\"")),
       "unknown variant `connected`, expected one of `Disconnected`, `Connecting`, `Connected`, `Reconnecting`"},
      {history_with_snapshot(snapshot_json("", "dns_cache_hit_rate", "null")), "invalid type: unit value, expected f64"},
      {history_with_snapshot(snapshot_json("", "timestamp", "5")),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {history_with_snapshot(snapshot_json("", "timestamp", "\"2025-01-01\"")), "premature end of input at line "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto h = StatsHistory::from_json(c.text);
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().message().starts_with(c.message)) << h.error().message();
    // The error is a single message with nothing wrapped around it.
    EXPECT_TRUE(h.error().causes().empty());
  }
}

class StatsHistoryLoad : public ::testing::Test {
 protected:
  // The directory is named after the process id, so parallel test processes do not share it.
  StatsHistoryLoad() {
    dir_ = std::filesystem::temp_directory_path() / ("kavlo-stats-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  ~StatsHistoryLoad() override {
    std::filesystem::remove_all(dir_);
    // The pool is joined after the directory is removed, once no load can still be running on it.
    pool_.join();
  }
  // load() is awaited on a local io_context and does its file work on the pool's executor. run()
  // returns once the coroutine finishes, and the future then holds its result.
  Result<StatsHistory> load(const std::filesystem::path& dir) {
    asio::io_context ctx;
    auto f = asio::co_spawn(ctx, StatsHistory::load(pool_.get_executor(), dir), asio::use_future);
    ctx.run();
    return f.get();
  }
  void write(std::string_view content) {
    std::ofstream(dir_ / kStatsFileName, std::ios::binary) << content;
  }
  std::filesystem::path dir_;
  asio::thread_pool pool_{1};
};

// The log sink lambda reaches the test's string through this pointer instead of a capture.
std::string* g_log = nullptr;

TEST_F(StatsHistoryLoad, MissingOrUnexaminableFileIsAnEmptyHistory) {
  std::string log;
  g_log = &log;
  log::configure(log::Level::Info, false);
  log::set_sink([](std::string_view s) { g_log->append(s); });
  // The three directories are one without a stats file, one that does not exist, and a path under
  // a regular file. Each gives the default history and logs nothing.
  for (const auto& dir : {dir_, dir_ / "absent", dir_ / "file" / "below"}) {
    // The file is rewritten on every round so the third path always has a regular file as its
    // parent.
    std::ofstream(dir_ / "file") << "x";
    auto h = load(dir);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->entries.size(), 0u);
    EXPECT_EQ(h->max_size, 120u);
    EXPECT_EQ(h->collection_interval_secs, 180u);
  }
  EXPECT_EQ(log, "");

  write(R"({"entries": [], "max_size": 50, "collection_interval_secs": 60})");
  auto h = load(dir_);
  // The sink is cleared before `log` goes out of scope, so no later log line writes through g_log.
  log::set_sink(nullptr);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->max_size, 50u);
  EXPECT_TRUE(log.ends_with(" INFO kavlo::stats: Loaded 0 stats entries from " + (dir_ / kStatsFileName).string() +
                            "\n"))
      << log;
}

TEST_F(StatsHistoryLoad, ReadAndParseErrorsComeBackUnwrapped) {
  // The 0xff byte is never valid UTF-8.
  write("{\"entries\": [\xff]}");
  EXPECT_EQ(load(dir_).error().message(), "stream did not contain valid UTF-8");
  write("");
  EXPECT_EQ(load(dir_).error().message(), "EOF while parsing a value at line 1 column 0");
  std::filesystem::remove(dir_ / kStatsFileName);
  // A directory in the stats file's place fails on read with the operating system's own text.
  std::filesystem::create_directory(dir_ / kStatsFileName);
  EXPECT_EQ(load(dir_).error().message(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace kavlo::stats
