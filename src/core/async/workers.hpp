#pragma once
// Workers: the event loops a listener spreads its connections over, each run
// by one thread. A connection given to one keeps every task it starts there
// (each task spawns on the executor it runs on), so its steps follow one
// another on one thread instead of waking another at every hand-off. (A
// server connection's own work may move while it carries a heavy stream: see
// relocatable.hpp.)

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace kavlo::async {

class Workers {
 public:
  // A single executor is one worker (a pool behind it is still one to us);
  // implicit, so that a loop or a test's pool can stand for the workers.
  Workers(boost::asio::any_io_executor one) : Workers(std::vector{std::move(one)}) {}
  explicit Workers(std::vector<boost::asio::any_io_executor> loops)
      : state_(std::make_shared<State>(std::move(loops))) {}

  // next is where the next connection goes: each worker in turn.
  boost::asio::any_io_executor next() const {
    const size_t i = state_->next.fetch_add(1, std::memory_order_relaxed);
    return state_->loops[i % state_->loops.size()];
  }
  size_t size() const { return state_->loops.size(); }

  // after is the worker after `ex`, for work that should run beside what
  // runs on `ex`: none when `ex` is not one of them, or the only one.
  std::optional<boost::asio::any_io_executor> after(const boost::asio::any_io_executor& ex) const {
    const auto& loops = state_->loops;
    if (loops.size() < 2) return std::nullopt;
    for (size_t i = 0; i < loops.size(); ++i)
      if (loops[i] == ex) return loops[(i + 1) % loops.size()];
    return std::nullopt;
  }

 private:
  struct State {
    explicit State(std::vector<boost::asio::any_io_executor> l) : loops(std::move(l)) {}
    std::vector<boost::asio::any_io_executor> loops;
    mutable std::atomic<size_t> next{0};
  };
  std::shared_ptr<const State> state_;
};

}  // namespace kavlo::async
