#pragma once
// Shared by the routing tests: a thread-safe capture of log lines and a
// runner for coroutines on a real multi-threaded pool.

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/log_capture.hpp"

namespace kavlo::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test::LogCapture;

// run drives `task` on `pool` until it finishes and returns its result; a
// hang fails the test after `limit`.
template <class T>
T run_on(asio::thread_pool& pool, asio::awaitable<T> task, std::chrono::milliseconds limit = 20000ms) {
  std::atomic<bool> done{false};
  std::exception_ptr err;
  std::optional<T> result;
  asio::co_spawn(pool, std::move(task), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) result.emplace(std::move(v));
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  if (!done) throw std::runtime_error("coroutine hung");
  if (err) std::rethrow_exception(err);
  return std::move(*result);
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace kavlo::testing
