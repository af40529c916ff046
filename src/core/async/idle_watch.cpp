#include "core/async/idle_watch.hpp"

#include <utility>

#include <boost/asio/steady_timer.hpp>

namespace kavlo::async {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct IdleWatch::State {
  State(asio::any_io_executor ex, std::chrono::milliseconds l, std::function<bool()> i)
      : timer(std::move(ex)), limit(l), interrupt(std::move(i)) {}
  asio::steady_timer timer;
  std::chrono::milliseconds limit;
  std::function<bool()> interrupt;  // empty once the watch is gone
  Clock::time_point last = Clock::now();
  bool fired = false;
};

IdleWatch::IdleWatch(asio::any_io_executor ex, std::chrono::milliseconds limit, std::function<bool()> interrupt)
    : st_(std::make_shared<State>(std::move(ex), limit, std::move(interrupt))) {
  arm(st_, st_->last + limit);
}

IdleWatch::~IdleWatch() {
  st_->interrupt = nullptr;
  st_->timer.cancel();
}

void IdleWatch::saw_activity() { st_->last = Clock::now(); }

bool IdleWatch::fired() const { return st_->fired; }

void IdleWatch::arm(const std::shared_ptr<State>& st, Clock::time_point at) {
  st->timer.expires_at(at);
  st->timer.async_wait([st](boost::system::error_code ec) {
    if (ec || !st->interrupt) return;
    const auto now = Clock::now();
    if (now - st->last < st->limit) return arm(st, st->last + st->limit);
    if (st->interrupt()) {
      st->fired = true;
      return;
    }
    // A loop that is not waiting is busy with what arrived last: that counts
    // as life, and the count starts again.
    st->last = now;
    arm(st, now + st->limit);
  });
}

}  // namespace kavlo::async
