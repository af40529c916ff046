#pragma once
// Periodic ticks for the long-lived tasks: the first at once, then every
// period counted from the start; ticks missed while the work ran are skipped.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavlo::routing {

class PeriodicTicks {
 public:
  using Clock = std::chrono::steady_clock;

  PeriodicTicks(boost::asio::any_io_executor ex, Clock::duration period)
      : timer_(ex), period_(period <= Clock::duration::zero() ? Clock::duration(1) : period) {}

  // next waits for the next tick; the first returns at once.
  boost::asio::awaitable<void> next() {
    const auto now = Clock::now();
    if (first_) {
      first_ = false;
      start_ = now;
      co_return;
    }
    // The next multiple of the period after now, or never when that is
    // beyond the clock's range.
    const auto k = (now - start_) / period_ + 1;
    const auto room = (Clock::time_point::max() - start_) / period_;
    timer_.expires_at(k > room ? Clock::time_point::max() : start_ + k * period_);
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point start_{};
  bool first_ = true;
};

}  // namespace kavlo::routing
