#pragma once
// run_until: a wait that gives up at a deadline without losing what it waits
// for. The wait must yield nothing when cancelled and leave its item in
// place (the channel and one-shot waits do); the caller runs on a strand,
// which the deadline's handler shares.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavlo::async {

// run_until yields what `op` yields, or nothing once `deadline` has passed first.
template <class T>
boost::asio::awaitable<std::optional<T>> run_until(boost::asio::awaitable<std::optional<T>> op,
                                                   std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  // Shared with the timer's handler, which may run after we have returned.
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([signal](boost::system::error_code ec) {
    if (!ec) signal->emit(asio::cancellation_type::terminal);
  });
  auto out = co_await asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  timer.cancel();
  signal->slot().clear();  // a late tick then finds nothing to cancel
  co_return out;
}

}  // namespace kavlo::async
