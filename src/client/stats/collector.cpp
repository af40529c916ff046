#include "client/stats/stats.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/config/data_dir.hpp"
#include "core/log.hpp"

namespace kavlo {

namespace asio = boost::asio;

asio::awaitable<std::shared_ptr<StatsCollector>> StatsCollector::create(asio::any_io_executor blocking,
                                                                         std::optional<std::filesystem::path> dir) {
  std::filesystem::path data_dir = dir ? std::move(*dir) : std::filesystem::path(default_data_dir());
  auto shared = std::make_shared<Shared>();
  auto loaded = co_await StatsHistory::load(blocking, data_dir);
  if (loaded) {
    LOG_INFO("kavlo::stats", "Loaded {} historical stats entries", loaded->entries.size());
    shared->history = std::move(*loaded);
  } else {
    // A damaged file never stops start-up; it is left as it is.
    LOG_DEBUG("kavlo::stats", "Could not load stats history: {}", loaded.error());
    shared->history = StatsHistory::create();
  }
  co_return std::shared_ptr<StatsCollector>(new StatsCollector(std::move(data_dir), std::move(shared)));
}

namespace {

// The task's own copy of the collector's fields; the history handle keeps the
// history alive for as long as the task runs.
struct TaskState {
  std::filesystem::path data_dir;
  std::shared_ptr<StatsCollector::Shared> history;
  uint64_t interval_secs;
  bool persist;
};

// Ticks every interval counted from the start (the first at once), skipping
// ticks it was too late for. Nothing measures traffic yet, so a tick records
// nothing and the history and its file stay as loaded.
asio::awaitable<void> stats_collection_task([[maybe_unused]] TaskState state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto period = std::chrono::seconds(state.interval_secs);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    timer.expires_at(start + (elapsed / period + 1) * period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

void StatsCollector::start(asio::any_io_executor ex) const {
  asio::co_spawn(ex, stats_collection_task(TaskState{data_dir_, history_, kCollectionIntervalSecs, persist()}),
                 asio::detached);
}

}  // namespace kavlo
