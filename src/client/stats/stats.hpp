#pragma once
// The statistics history "kavlo_stats.json" and the collector that owns it
// while a run mode is active.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/stats/entry_queue.hpp"
#include "client/stats/metrics.hpp"
#include "client/stats/metrics_source.hpp"
#include "core/async/mutex.hpp"
#include "core/error.hpp"

namespace kavlo::stats {

inline constexpr const char* kStatsFileName = "kavlo_stats.json";

struct StatsEntry {
  uint64_t timestamp_secs = 0;
  MetricsSnapshot snapshot;
  bool operator==(const StatsEntry&) const = default;
};

struct StatsHistory {
  static constexpr uint64_t kDefaultMaxSize = 120;
  static constexpr uint64_t kDefaultIntervalSecs = 180;

  EntryQueue<StatsEntry> entries;  // oldest first
  uint64_t max_size = kDefaultMaxSize;
  uint64_t collection_interval_secs = kDefaultIntervalSecs;

  // create: an empty history with room for its first 120 entries.
  static StatsHistory create();
  // from_json reads the file's text; errors end in " at line L column C".
  static Result<StatsHistory> from_json(std::string_view text);
  // load reads "kavlo_stats.json" in `dir` on `blocking`; a missing or
  // unexaminable file gives an empty history.
  static boost::asio::awaitable<Result<StatsHistory>> load(boost::asio::any_io_executor blocking,
                                                           std::filesystem::path dir);
  // to_json is the file's pretty text.
  std::string to_json() const;
};

// format_json_double writes the shortest text that reads back to `v`, always
// with a point or an exponent; "null" for NaN and infinities.
std::string format_json_double(double v);

// StatsCollector owns a run mode's statistics history and its periodic task.
// The task ticks at once and then every 180 s: each tick collects one entry
// from the process's metrics, appends it, trims the oldest beyond max_size and
// saves the history.
class StatsCollector {
 public:
  static constexpr uint64_t kCollectionIntervalSecs = 180;

  // Shared: the history and the lock that guards it, held by the collector and its task.
  struct Shared {
    async::AsyncRwLock lock;
    StatsHistory history;
  };

  // create loads the history of `dir` (default: the per-user data directory);
  // an unreadable or malformed file leaves it empty. Never fails. The tick
  // period is 180 s; tests alone shorten it with the environment variable
  // KAVLO_TEST_STATS_INTERVAL_MS (milliseconds).
  static boost::asio::awaitable<std::shared_ptr<StatsCollector>> create(
      boost::asio::any_io_executor blocking, std::optional<std::filesystem::path> dir);

  // start spawns the statistics task on `ex`; it lives until the runtime stops.
  void start(boost::asio::any_io_executor ex) const;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::shared_ptr<Shared>& history() const { return history_; }
  uint64_t collection_interval_secs() const { return kCollectionIntervalSecs; }
  // collection_period: what the task waits between ticks.
  std::chrono::milliseconds collection_period() const { return period_; }
  // persist: whether ticks save the history; not when the file there did not
  // load, which is then kept byte for byte.
  bool persist() const { return persist_; }

 private:
  StatsCollector(std::filesystem::path dir, std::shared_ptr<Shared> h, boost::asio::any_io_executor blocking,
                 std::chrono::milliseconds period, bool persist)
      : data_dir_(std::move(dir)),
        history_(std::move(h)),
        blocking_(std::move(blocking)),
        period_(period),
        persist_(persist) {}

  std::filesystem::path data_dir_;
  std::shared_ptr<Shared> history_;
  boost::asio::any_io_executor blocking_;
  std::chrono::milliseconds period_;
  bool persist_;
};

// collect_entry is the entry a tick adds: the snapshot of `source` at `now`,
// stamped with `now` in whole seconds since the epoch (0 before it).
StatsEntry collect_entry(MetricsSource& source, std::chrono::system_clock::time_point now);

// StatsStore: where and whether a tick saves the history.
struct StatsStore {
  std::filesystem::path data_dir;
  bool persist = true;
  boost::asio::any_io_executor blocking;  // runs the directory creation and the write
};

// store_entry appends `entry` under the history's write lock, first dropping
// the oldest entry when the history is full, and saves the history to
// data_dir/kavlo_stats.json when `persist` is set; a failed save is logged and
// the entry kept.
boost::asio::awaitable<void> store_entry(StatsCollector::Shared& shared, StatsEntry entry, StatsStore store);

// save_stats_file creates the file's directory and replaces the file with
// `text` atomically; the error is the system's.
Result<void> save_stats_file(const std::filesystem::path& path, std::string_view text);

}  // namespace kavlo::stats
