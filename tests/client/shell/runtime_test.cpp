#include "client/shell/runtime.hpp"

#include <sched.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/async/channel.hpp"

namespace kavlo::shell {
namespace {

TEST(Runtime, DefaultWorkersFollowTheProcessorsWeMayUse) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  unsigned workers = 0;
  {
    Runtime rt;
    workers = rt.worker_count();
  }
  ::sched_setaffinity(0, sizeof all, &all);
  EXPECT_EQ(workers, 1u);
}

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

asio::awaitable<std::thread::id> where() { co_return std::this_thread::get_id(); }

// Waits for ever: on a timer, or on a channel whose sender it holds itself.
asio::awaitable<void> sleep_holding([[maybe_unused]] std::shared_ptr<int> held) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
}
asio::awaitable<void> recv_holding(async::Receiver<int> rx, [[maybe_unused]] async::Sender<int> tx,
                                   [[maybe_unused]] std::shared_ptr<int> held) {
  co_await rx.recv();
}

// Each loop of the runtime's own runs on a thread of its own, beside the
// workers; when the runtime goes, those threads end and the tasks still
// waiting on the loops are destroyed with what they hold.
TEST(Runtime, OwnLoopsHaveAThreadEachAndEndWithTheRuntime) {
  // ThreadSanitizer starts a thread of its own with the first other one.
  std::thread([] {}).join();
  const size_t before = thread_count();
  auto held = std::make_shared<int>(0);
  std::set<std::thread::id> threads;
  {
    Runtime rt(1);
    threads.insert(asio::co_spawn(rt.executor(), where(), asio::use_future).get());
    for (int i = 0; i < 3; ++i) {
      auto loop = rt.own_loop();
      threads.insert(asio::co_spawn(loop, where(), asio::use_future).get());
      asio::co_spawn(loop, sleep_holding(held), asio::detached);
      auto [tx, rx] = async::unbounded_channel<int>();
      asio::co_spawn(loop, recv_holding(std::move(rx), tx, held), asio::detached);
    }
    EXPECT_EQ(thread_count(), before + 1 + 3 + Runtime::kBlockingThreads + Runtime::kLookupThreads);
  }
  EXPECT_EQ(threads.size(), 4u);
  EXPECT_EQ(thread_count(), before);
  EXPECT_EQ(held.use_count(), 1);
}

// Each worker is one thread: what runs on a worker's executor stays on its
// thread. Connections are spread over the workers other than the first,
// which keeps the run modes' own tasks.
TEST(Runtime, EachWorkerIsOneThreadAndConnectionsGoToTheOthers) {
  Runtime rt(3);
  auto on = [](asio::any_io_executor ex) { return asio::co_spawn(ex, where(), asio::use_future).get(); };
  const std::thread::id first = on(rt.executor());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(on(rt.executor()), first);
  ASSERT_EQ(rt.workers().size(), 2u);
  std::set<std::thread::id> spread;
  for (int i = 0; i < 4; ++i) {
    const asio::any_io_executor w = rt.workers().next();
    const std::thread::id t = on(w);
    EXPECT_EQ(on(w), t);
    spread.insert(t);
  }
  EXPECT_EQ(spread.size(), 2u);
  EXPECT_EQ(spread.count(first), 0u);

  Runtime single(1);
  EXPECT_EQ(on(single.workers().next()), on(single.executor()));
}

}  // namespace
}  // namespace kavlo::shell
