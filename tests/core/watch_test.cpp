// The watch flag under a real multi-threaded pool.

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "async_runner.hpp"
#include "core/async/channel.hpp"
#include "core/async/watch.hpp"

namespace kavlo::async {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

using testing::run;
using testing::sleep;

TEST(WatchFlag, SetWakesEveryWaiterOnceAndCloseEndsTheirWaits) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = watch_flag();
    auto [out_tx, out_rx] = unbounded_channel<int>();
    // Three receivers on their own strands; each reports every change until the close.
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(asio::make_strand(ex), [r = rx, out = out_tx]() mutable -> awaitable<void> {
        while (co_await r.changed()) out.try_send(r.is_set() ? 1 : 0);
        out.try_send(-1);
      }, asio::detached);
    }
    out_tx = {};
    co_await sleep(20ms);
    EXPECT_FALSE(rx.is_set());
    tx.set();
    EXPECT_TRUE(rx.is_set());
    co_await sleep(20ms);
    tx.close();
    int sets = 0, closes = 0;
    while (auto v = co_await out_rx.recv()) (*v == 1 ? sets : closes) += 1;
    EXPECT_EQ(sets, 3);
    EXPECT_EQ(closes, 3);
  });
}

TEST(WatchFlag, CopiesShareWhatWasSeenAndSetWithoutReceiversIsLost) {
  run([]() -> awaitable<void> {
    {
      auto [tx, rx] = watch_flag();
      tx.set();
      FlagReceiver copy = rx;  // has not seen the store either
      EXPECT_TRUE(co_await copy.changed());
      EXPECT_TRUE(co_await rx.changed());
      FlagReceiver later = rx;  // has seen it: only the close is left
      tx.close();
      EXPECT_FALSE(co_await later.changed());
      EXPECT_TRUE(later.is_set());
    }
    {
      auto [tx, rx] = watch_flag();
      rx = FlagReceiver();  // the last receiver is gone
      tx.set();
      FlagReceiver none;
      EXPECT_FALSE(none.is_set());
      EXPECT_FALSE(co_await none.changed());
    }
  });
}

TEST(WatchFlag, CancelledWaitReturnsWithoutSeeingLaterStores) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    auto [tx, rx] = watch_flag();
    asio::cancellation_signal cancel;
    auto [res_tx, res_rx] = unbounded_channel<bool>();
    asio::co_spawn(strand, [r = rx]() mutable -> awaitable<bool> { co_return co_await r.changed(); },
                   asio::bind_cancellation_slot(cancel.slot(), [out = res_tx](std::exception_ptr, bool v) mutable {
                     out.try_send(v);
                   }));
    co_await sleep(20ms);
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    auto v = co_await res_rx.recv();
    EXPECT_EQ(v, std::optional<bool>(false));
    tx.set();
    EXPECT_TRUE(co_await rx.changed());  // the original never saw the store
  });
}

}  // namespace
}  // namespace kavlo::async

namespace kavlo::async {
namespace {

// A runtime torn down with a task waiting on the flag while its sender goes
// in the same teardown must not deadlock on the flag's own lock.
TEST(WatchFlag, TeardownWithAWaitingReceiverDoesNotDeadlock) {
  std::promise<void> finished;
  auto done = finished.get_future();
  std::thread([finished = std::move(finished)]() mutable {
    for (int round = 0; round < 50; ++round) {
      asio::io_context ioc;
      auto strand = asio::make_strand(ioc);
      auto [tx, rx] = watch_flag();
      asio::co_spawn(strand, [rx = std::move(rx)]() mutable -> awaitable<void> { co_await rx.changed(); },
                     asio::detached);
      asio::co_spawn(strand, [tx = std::move(tx)]() mutable -> awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(use_awaitable);
      }, asio::detached);
      ioc.run_for(std::chrono::milliseconds(1));
    }
    finished.set_value();
  }).detach();  // a deadlocked one stays behind; the test reports it
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "teardown deadlocked";
}

}  // namespace
}  // namespace kavlo::async
