#pragma once
// The statistics history "kavlo_stats.json" and the collector that owns it
// while a run mode is active.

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
#include "core/async/mutex.hpp"
#include "core/error.hpp"

namespace kavlo {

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
class StatsCollector {
 public:
  static constexpr uint64_t kCollectionIntervalSecs = 180;

  // Shared: the history and the lock that guards it, held by the collector and its task.
  struct Shared {
    async::AsyncRwLock lock;
    StatsHistory history;
  };

  // create loads the history of `dir` (default: the per-user data directory);
  // an unreadable or malformed file leaves it empty. Never fails.
  static boost::asio::awaitable<std::shared_ptr<StatsCollector>> create(
      boost::asio::any_io_executor blocking, std::optional<std::filesystem::path> dir);

  // start spawns the statistics task on `ex`; it lives until the runtime stops.
  void start(boost::asio::any_io_executor ex) const;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::shared_ptr<Shared>& history() const { return history_; }
  uint64_t collection_interval_secs() const { return kCollectionIntervalSecs; }
  bool persist() const { return true; }

 private:
  StatsCollector(std::filesystem::path dir, std::shared_ptr<Shared> h)
      : data_dir_(std::move(dir)), history_(std::move(h)) {}

  std::filesystem::path data_dir_;
  std::shared_ptr<Shared> history_;
};

}  // namespace kavlo
