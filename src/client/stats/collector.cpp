#include "client/stats/stats.hpp"

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/config/data_dir.hpp"
#include "core/async/spawn_blocking.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/parse_int.hpp"

namespace kavlo::stats {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "kavlo::stats";

// The tick period: 180 s, unless a test asks for a shorter one through
// KAVLO_TEST_STATS_INTERVAL_MS (milliseconds, above 0). Only tests set it.
std::chrono::milliseconds tick_period() {
  if (const char* text = std::getenv("KAVLO_TEST_STATS_INTERVAL_MS")) {
    const auto ms = parse_digits<uint64_t>(text);
    if (ms && *ms > 0 && *ms <= 86'400'000) return std::chrono::milliseconds(*ms);
  }
  return std::chrono::seconds(StatsCollector::kCollectionIntervalSecs);
}

}  // namespace

StatsEntry collect_entry(MetricsSource& source, std::chrono::system_clock::time_point now) {
  StatsEntry e;
  const auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  e.timestamp_secs = secs < 0 ? 0 : static_cast<uint64_t>(secs);
  e.snapshot = source.snapshot(now);
  return e;
}

Result<void> save_stats_file(const std::filesystem::path& path, std::string_view text) {
  if (const auto dir = path.parent_path(); !dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error::from_code(ec);
  }
  // Never truncated in place: a crash or a full disk mid-write keeps the old history.
  auto replaced = replace_file_atomically(path, text, 0644);
  if (!replaced) return std::move(replaced.error().error);
  return Result<void>{};
}

asio::awaitable<void> store_entry(StatsCollector::Shared& shared, StatsEntry entry, StatsStore store) {
  {
    auto guard = co_await shared.lock.write();
    StatsHistory& h = shared.history;
    // One removal per tick: a file loaded with more than max_size entries stays at its length.
    if (h.entries.size() >= h.max_size && !h.entries.empty()) h.entries.pop_front();
    h.entries.push_back(std::move(entry));
    if (store.persist) {
      const std::filesystem::path path = store.data_dir / kStatsFileName;
      const std::string text = h.to_json();
      auto saved = co_await async::spawn_blocking(store.blocking, [&] { return save_stats_file(path, text); });
      if (saved) {
        LOG_DEBUG(kTarget, "Stats saved to {}", path.string());
      } else {
        LOG_WARN(kTarget, "Failed to save stats: {}", saved.error().message());
      }
    }
  }
  LOG_DEBUG(kTarget, "Stats collected and stored");
}

asio::awaitable<std::shared_ptr<StatsCollector>> StatsCollector::create(asio::any_io_executor blocking,
                                                                         std::optional<std::filesystem::path> dir) {
  std::filesystem::path data_dir = dir ? std::move(*dir) : std::filesystem::path(config::default_data_dir());
  auto shared = std::make_shared<Shared>();
  // A run stopped by a signal mid-save leaves its temporary file behind.
  co_await async::spawn_blocking(blocking, [&] {
    remove_stale_temporaries(data_dir / kStatsFileName, std::chrono::seconds(60));
  });
  auto loaded = co_await StatsHistory::load(blocking, data_dir);
  if (loaded) {
    LOG_INFO(kTarget, "Loaded {} historical stats entries", loaded->entries.size());
    shared->history = std::move(*loaded);
  } else {
    // A damaged file never stops start-up and is left as it is: this run's
    // figures are not saved over it.
    LOG_DEBUG(kTarget, "Could not load stats history: {}", loaded.error());
    shared->history = StatsHistory::create();
  }
  const bool persist = loaded.has_value();
  co_return std::shared_ptr<StatsCollector>(
      new StatsCollector(std::move(data_dir), std::move(shared), std::move(blocking), tick_period(), persist));
}

namespace {

// The task's own copy of the collector's fields; the history handle keeps the
// history alive for as long as the task runs.
struct TaskState {
  std::shared_ptr<StatsCollector::Shared> history;
  StatsStore store;
  std::chrono::milliseconds period;
};

// Ticks at once, then every period counted from the start, skipping ticks it
// was too late for.
asio::awaitable<void> stats_collection_task(TaskState state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    co_await store_entry(*state.history, collect_entry(metrics(), std::chrono::system_clock::now()), state.store);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    timer.expires_at(start + (elapsed / state.period + 1) * state.period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

void StatsCollector::start(asio::any_io_executor ex) const {
  asio::co_spawn(ex, stats_collection_task(TaskState{history_, StatsStore{data_dir_, persist(), blocking_}, period_}),
                 asio::detached);
}

}  // namespace kavlo::stats
