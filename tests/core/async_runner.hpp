#pragma once
// Drives a test coroutine on a real multi-threaded pool.

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace kavlo::async::testing {

// run drives `fn` to completion on a pool of `threads` threads and fails the test on a hang.
template <class F>
void run(F fn, int threads = 4) {
  using namespace std::chrono_literals;
  boost::asio::thread_pool pool(threads);
  std::atomic<bool> done{false};
  std::exception_ptr err;
  boost::asio::co_spawn(pool, fn(), [&](std::exception_ptr e) {
    err = e;
    done = true;
  });
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done) << "test coroutine hung";
  pool.join();
  if (err) std::rethrow_exception(err);
}

inline boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace kavlo::async::testing
