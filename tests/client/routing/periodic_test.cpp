// The periodic ticks of the reload and clean-up tasks: the first at once,
// then on the period's grid; ticks missed while the work ran are skipped,
// never made up in a burst.

#include <chrono>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "client/routing/periodic.hpp"
#include "routing_test_support.hpp"

namespace kavlo::routing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::run_on;

// tick_offsets waits for one tick per entry of `work`, then does that work
// (a sleep); it returns when each tick came, counted from before the first.
asio::awaitable<std::vector<Clock::duration>> tick_offsets(Clock::duration period, std::vector<Clock::duration> work) {
  const auto before = Clock::now();
  PeriodicTicks ticks(co_await asio::this_coro::executor, period);
  std::vector<Clock::duration> out;
  for (auto w : work) {
    co_await ticks.next();
    out.push_back(Clock::now() - before);
    co_await testing::sleep_for(w);
  }
  co_return out;
}

TEST(PeriodicTicks, TheFirstComesAtOnce) {
  asio::thread_pool pool(1);
  // With an hour's period only an immediate first tick ends in time.
  EXPECT_EQ(run_on(pool, tick_offsets(1h, {0ms}), 5000ms).size(), 1u);
  pool.join();
}

TEST(PeriodicTicks, TicksMissedDuringSlowWorkAreSkipped) {
  asio::thread_pool pool(1);
  // The work after the first tick spans 2.5 periods: the ticks due at 100
  // and 200 ms are dropped, the next comes at 300 ms, then 400 ms. Timers
  // never fire early, so these lower bounds hold on any machine; making up
  // the missed ticks would bring two at once at about 250 ms.
  auto got = run_on(pool, tick_offsets(100ms, {250ms, 0ms, 0ms}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_GE(got[1], 300ms);
  EXPECT_GE(got[2], 400ms);
  pool.join();
}

}  // namespace
}  // namespace kavlo::routing
