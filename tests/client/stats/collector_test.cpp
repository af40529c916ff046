/*
 * Checks the stats collector. Creating it loads any saved history from the data directory, start()
 * collects on its period, and store_entry appends one entry and, when persisting, saves the
 * history to disk. Creation and stores run to completion on a private io_context, with file work
 * handed to the fixture's one-thread pool. Cases cover a first start, a loaded history, the period
 * override variable, trimming to max_size, directory creation, failed and partial saves, a damaged
 * file and removal of stale temporaries.
 */
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "client/stats/stats.hpp"
#include "core/log.hpp"

namespace kavlo::stats {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The sink lambda appends to the fixture's log_ through this pointer, set in the constructor.
std::string* g_log = nullptr;

class Collector : public ::testing::Test {
 protected:
  Collector() {
    // The directory name is per process, so concurrent test processes do not share it. It is
    // removed with its contents in the destructor.
    dir_ = std::filesystem::temp_directory_path() / ("kavlo-collector-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    g_log = &log_;
    log::configure(log::Level::Debug, false);
    log::set_sink([](std::string_view s) { g_log->append(s); });
  }
  ~Collector() override {
    log::set_sink(nullptr);
    std::filesystem::remove_all(dir_);
    // The sink is cleared first so nothing logs into log_ during teardown. Joining then waits for
    // the pool's thread to finish.
    pool_.join();
  }
  std::shared_ptr<StatsCollector> create(std::optional<std::filesystem::path> dir) {
    asio::io_context ctx;
    // The coroutine runs to completion on a throwaway io_context, and get() hands back its value
    // or rethrows its exception.
    auto f = asio::co_spawn(ctx, StatsCollector::create(pool_.get_executor(), std::move(dir)), asio::use_future);
    ctx.run();
    return f.get();
  }
  // store runs one tick's append and save to completion.
  void store(StatsCollector::Shared& shared, StatsEntry e, std::filesystem::path data_dir, bool persist) {
    asio::io_context ctx;
    // The store gets the data directory, the persist choice and the pool's executor for its file
    // work.
    asio::co_spawn(ctx, store_entry(shared, std::move(e), StatsStore{std::move(data_dir), persist, pool_.get_executor()}),
                   asio::detached);
    ctx.run();
  }
  static StatsHistory history_of(uint64_t entries, uint64_t max_size) {
    StatsHistory h = StatsHistory::create();
    h.max_size = max_size;
    // Entries get timestamps 0, 1, 2 and so on, so the oldest is 0 and dropping it leaves 1 at the
    // front.
    for (uint64_t i = 0; i < entries; ++i) h.entries.push_back(StatsEntry{i, {}});
    return h;
  }
  std::string file_text() {
    std::ifstream f(dir_ / kStatsFileName, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
  std::string log_;
  asio::thread_pool pool_{1};
};

TEST_F(Collector, WithoutAFileStartsEmptyAndItsFirstTickSavesOneEntryAtOnce) {
  auto c = create(dir_);
  EXPECT_TRUE(log_.ends_with(" INFO kavlo::stats: Loaded 0 historical stats entries\n")) << log_;
  EXPECT_EQ(c->history()->history.entries.size(), 0u);
  EXPECT_EQ(c->data_dir(), dir_);
  // The period is 180 s unless the override variable is set.
  EXPECT_EQ(c->collection_interval_secs(), 180u);
  EXPECT_EQ(c->collection_period(), std::chrono::seconds(180));
  EXPECT_TRUE(c->persist());

  asio::io_context ctx;
  c->start(ctx.get_executor());
  const auto path = dir_ / kStatsFileName;
  // The first tick happens on start() rather than 180 s later; the loop waits up to about 5 s for
  // it.
  for (int i = 0; i < 500 && !log_.ends_with("Stats collected and stored\n"); ++i)
    ctx.run_for(std::chrono::milliseconds(10));
  ctx.run_for(std::chrono::milliseconds(50));  // the next tick is 180 s away
  auto saved = StatsHistory::from_json(file_text());
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_EQ(saved->entries.size(), 1u);
  EXPECT_EQ(saved->entries, c->history()->history.entries);
  const size_t saved_at = log_.find(" DEBUG kavlo::stats: Stats saved to " + path.string() + "\n");
  ASSERT_NE(saved_at, std::string::npos) << log_;
  EXPECT_TRUE(log_.ends_with(" DEBUG kavlo::stats: Stats collected and stored\n")) << log_;
  // find and rfind agree only if the line occurs once, proving a single tick ran.
  EXPECT_EQ(log_.find("Stats collected and stored"), log_.rfind("Stats collected and stored")) << "one tick";
}

// The loaded max_size and interval stay in the history, but the collector ticks on its own 180 s
// period.
TEST_F(Collector, KeepsTheLoadedHistoryButTicksOnItsOwnPeriod) {
  std::ofstream(dir_ / kStatsFileName) << R"({"entries": [], "max_size": 50, "collection_interval_secs": 60})";
  auto c = create(dir_);
  EXPECT_EQ(c->history()->history.max_size, 50u);
  EXPECT_EQ(c->history()->history.collection_interval_secs, 60u);
  EXPECT_EQ(c->collection_interval_secs(), 180u);
  EXPECT_EQ(c->collection_period(), std::chrono::seconds(180));
}

// Only a positive whole number of milliseconds is taken. 0, a negative, trailing characters and
// empty text all fall back to 180 s.
TEST_F(Collector, OnlyTheTestVariableShortensThePeriod) {
  const struct {
    const char* value;
    std::chrono::milliseconds period;
  } kCases[] = {{"250", 250ms}, {"1", 1ms}, {"0", 180s}, {"-5", 180s}, {"12x", 180s}, {"", 180s}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    ::setenv("KAVLO_TEST_STATS_INTERVAL_MS", c.value, 1);
    EXPECT_EQ(create(dir_)->collection_period(), c.period);
  }
  ::unsetenv("KAVLO_TEST_STATS_INTERVAL_MS");
}

// At most one oldest entry is dropped, and only once the held count reaches max_size. 120 of 120
// drops the 0 and keeps 120. 130 of 120 also drops just one, so the history stays at 130. With
// max_size 0 the new entry alone remains.
TEST_F(Collector, AppendDropsTheOldestEntryOncePerTick) {
  const struct {
    uint64_t held, max_size;
    uint64_t after, oldest;  // entries after the tick, and the oldest one's time
  } kCases[] = {
      {0, 120, 1, 1000},
      {5, 120, 6, 0},
      {119, 120, 120, 0},
      {120, 120, 120, 1},
      {130, 120, 130, 1},  // loaded with more than max_size: it stays at its length
      {0, 0, 1, 1000},
      {1, 0, 1, 1000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.held << " of " << c.max_size);
    log_.clear();
    StatsCollector::Shared shared;
    shared.history = history_of(c.held, c.max_size);
    // With persist false nothing is written, so no "Stats saved" line appears, and after all cases
    // the file does not exist.
    store(shared, StatsEntry{1000, {}}, dir_, false);
    const auto& entries = shared.history.entries;
    EXPECT_EQ(entries.size(), c.after);
    EXPECT_EQ(entries.front().timestamp_secs, c.oldest);
    EXPECT_EQ(entries.back().timestamp_secs, 1000u);
    EXPECT_TRUE(log_.ends_with(" DEBUG kavlo::stats: Stats collected and stored\n")) << log_;
    EXPECT_EQ(log_.find("Stats saved"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / kStatsFileName));
}

// The saved text is exactly the JSON of the in-memory history after the append, written into
// directories created for it.
TEST_F(Collector, SaveCreatesTheMissingDirectories) {
  StatsCollector::Shared shared;
  shared.history = history_of(2, 120);
  const auto data = dir_ / "a" / "b";
  store(shared, StatsEntry{1000, {}}, data, true);
  std::ifstream f(data / kStatsFileName, std::ios::binary);
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_EQ(text.str(), shared.history.to_json());
  EXPECT_NE(log_.find(" DEBUG kavlo::stats: Stats saved to " + (data / kStatsFileName).string() + "\n"),
            std::string::npos)
      << log_;
}

// A regular file used as a directory makes the save fail with ENOTDIR. The failure is only a
// warning: the tick completes and the entry stays in memory.
TEST_F(Collector, FailedSaveIsWarnedAndTheEntryKept) {
  std::ofstream(dir_ / "file") << "x";
  StatsCollector::Shared shared;
  store(shared, StatsEntry{1000, {}}, dir_ / "file" / "below", true);
  EXPECT_EQ(shared.history.entries.size(), 1u);
  const size_t warned = log_.find(" WARN kavlo::stats: Failed to save stats: Not a directory (os error 20)\n");
  ASSERT_NE(warned, std::string::npos) << log_;
  EXPECT_TRUE(log_.ends_with(" DEBUG kavlo::stats: Stats collected and stored\n")) << log_;
}

// A file size limit below the new text makes the write fail part-way, as a
// full disk would: the history on disk must be the old one, whole.
TEST_F(Collector, WriteFailingPartWayKeepsTheOldFile) {
  StatsCollector::Shared shared;
  shared.history = history_of(3, 120);
  const std::string old = shared.history.to_json();
  std::ofstream(dir_ / kStatsFileName, std::ios::binary) << old;
  // The new text, with one more entry, is longer than the old, so both exceed the 1024-byte limit
  // set below.
  ASSERT_GT(old.size(), 1024u);

  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which would end the process. Ignored, it makes the
  // write fail with EFBIG instead. The limit and the handler are both restored right after the
  // store.
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  store(shared, StatsEntry{1000, {}}, dir_, true);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  EXPECT_NE(log_.find(" WARN kavlo::stats: Failed to save stats: File too large (os error 27)\n"), std::string::npos)
      << log_;
  EXPECT_EQ(file_text(), old);
  EXPECT_EQ(shared.history.entries.size(), 4u);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++files;
  // Only the stats file remains, so nothing written by the failed save is left in the directory.
  EXPECT_EQ(files, 1u) << "the temporary file is left behind";
}

// An unparsable file is reported at debug level and the history starts from defaults, with
// max_size 120. persist() is false, so the damaged file is never saved over.
TEST_F(Collector, DamagedFileIsReportedAtDebugAndLeftAlone) {
  const std::string damaged = "{\"entries\": [1, 2";
  std::ofstream(dir_ / kStatsFileName) << damaged;
  auto c = create(dir_);
  EXPECT_NE(log_.find("DEBUG kavlo::stats: Could not load stats history: "), std::string::npos) << log_;
  EXPECT_EQ(c->history()->history.entries.size(), 0u);
  EXPECT_EQ(c->history()->history.max_size, 120u);
  EXPECT_EQ(file_text(), damaged);

  // Ticks still collect, but nothing is saved over the file.
  EXPECT_FALSE(c->persist());
  asio::io_context ctx;
  c->start(ctx.get_executor());
  for (int i = 0; i < 500 && !log_.ends_with("Stats collected and stored\n"); ++i)
    ctx.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(c->history()->history.entries.size(), 1u);
  EXPECT_EQ(file_text(), damaged);
  EXPECT_EQ(log_.find("Stats saved to"), std::string::npos) << log_;
}

// A run stopped mid-save leaves a temporary file; the next start removes it
// once it is old enough not to belong to a save under way.
TEST_F(Collector, TemporariesOfAStoppedSaveAreRemovedAtStart) {
  const std::string name = std::string(kStatsFileName);
  // Three leftovers: an old one with a save-style suffix, a fresh one, and an old one whose suffix
  // a save would not make. Only the first may be removed.
  for (const char* suffix : {".tmp-aB3xYz", ".tmp-Fresh1", ".tmp-short"}) std::ofstream(dir_ / (name + suffix)) << "{";
  // Setting the write time an hour back makes the file old enough for the start-up cleanup.
  std::filesystem::last_write_time(dir_ / (name + ".tmp-aB3xYz"),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  std::filesystem::last_write_time(dir_ / (name + ".tmp-short"),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  create(dir_);
  EXPECT_FALSE(std::filesystem::exists(dir_ / (name + ".tmp-aB3xYz")));
  EXPECT_TRUE(std::filesystem::exists(dir_ / (name + ".tmp-Fresh1"))) << "may be a save under way";
  EXPECT_TRUE(std::filesystem::exists(dir_ / (name + ".tmp-short"))) << "not a name a save makes";
}

}  // namespace
}  // namespace kavlo::stats
