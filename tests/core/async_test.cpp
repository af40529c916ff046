// The async primitives under a real multi-threaded io_context.

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "async_runner.hpp"
#include "core/async/channel.hpp"
#include "core/async/idle_watch.hpp"
#include "core/async/mutex.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/relocatable.hpp"
#include "core/async/strand.hpp"
#include "core/async/workers.hpp"

namespace kavlo::async {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

using testing::run;
using testing::sleep;

TEST(AsyncChannel, ManyThreadsLoseNothingAndKeepEachSendersOrder) {
  constexpr int kProducers = 4, kItems = 20000;
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
    for (int p = 0; p < kProducers; ++p) {
      // Each producer runs on its own strand of the pool, so sends race across threads.
      asio::co_spawn(asio::make_strand(ex), [tx = tx, p]() mutable -> awaitable<void> {
        for (int i = 0; i < kItems; ++i) {
          EXPECT_TRUE(tx.try_send({p, i}));
          if (i % 1000 == 0) co_await sleep(0ms);
        }
      }, asio::detached);
    }
    tx = {};  // only the producers' copies keep the channel open
    std::map<int, int> next;
    int total = 0;
    while (auto item = co_await rx.recv()) {
      EXPECT_EQ(item->second, next[item->first]++) << "producer " << item->first;
      ++total;
    }
    EXPECT_EQ(total, kProducers * kItems);
  });
}

TEST(AsyncChannel, CloseDrainsThenEndsAndDroppedReceiverFailsSenders) {
  run([]() -> awaitable<void> {
    auto [tx, rx] = unbounded_channel<std::string>();
    EXPECT_TRUE(tx.try_send("a"));
    EXPECT_TRUE(tx.try_send("b"));
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.try_send("c"));
    EXPECT_EQ(*co_await rx.recv(), "a");
    EXPECT_EQ(*co_await rx.recv(), "b");
    EXPECT_FALSE(co_await rx.recv());

    auto [tx2, rx2] = unbounded_channel<int>();
    auto tx3 = tx2;
    EXPECT_FALSE(tx3.is_closed());
    { auto gone = std::move(rx2); }
    EXPECT_TRUE(tx2.is_closed());
    EXPECT_TRUE(tx3.is_closed());
    EXPECT_FALSE(tx2.try_send(1));
    // A moved-from (or default) receiver has nothing to yield.
    EXPECT_FALSE(co_await rx2.recv());
    EXPECT_FALSE(co_await Receiver<int>().recv());
  });
}

TEST(AsyncChannel, ReceiverWaitingWakesOnLastSenderGone) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = unbounded_channel<int>();
    asio::co_spawn(ex, [tx = std::move(tx)]() mutable -> awaitable<void> {
      co_await sleep(20ms);
      tx.try_send(7);
    }, asio::detached);
    EXPECT_EQ(*co_await rx.recv(), 7);
    EXPECT_FALSE(co_await rx.recv());
  });
}

TEST(AsyncChannel, BoundedSendWaitsForRoomInArrivalOrder) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = bounded_channel<int>(2);
    EXPECT_TRUE(co_await tx.send(1));
    EXPECT_TRUE(co_await tx.send(2));
    EXPECT_FALSE(tx.try_send(99));  // full
    std::atomic<int> sent{0};
    // Three blocked senders, started one after the other.
    for (int v = 3; v <= 5; ++v) {
      asio::co_spawn(ex, [tx = tx, v, &sent]() mutable -> awaitable<void> {
        EXPECT_TRUE(co_await tx.send(v));
        ++sent;
      }, asio::detached);
      co_await sleep(10ms);
    }
    EXPECT_EQ(sent, 0);
    tx = {};
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(sent, 3);
  });
}

TEST(AsyncChannel, BoundedSendersBlockedOnFullQueueFailWhenReceiverGoes) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = bounded_channel<int>(1);
    EXPECT_TRUE(co_await tx.send(1));
    auto result = std::make_shared<std::atomic<int>>(-1);
    asio::co_spawn(ex, [tx = tx, result]() mutable -> awaitable<void> {
      *result = (co_await tx.send(2)) ? 1 : 0;
    }, asio::detached);
    co_await sleep(20ms);
    EXPECT_EQ(*result, -1);
    { auto gone = std::move(rx); }
    co_await sleep(20ms);
    EXPECT_EQ(*result, 0);
    EXPECT_FALSE(co_await tx.send(3));
  });
}

TEST(AsyncChannel, ProducersThatMustNotWaitBoundTheQueueThemselves) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // push_within: past the capacity of 2, up to its own limit of 3, never waiting.
    auto [tx, rx] = bounded_channel<int>(2);
    EXPECT_EQ(tx.push_within(1, 3), PushStatus::Sent);
    EXPECT_EQ(tx.push_within(2, 3), PushStatus::Sent);
    EXPECT_EQ(tx.push_within(3, 3), PushStatus::Sent);
    EXPECT_EQ(tx.push_within(4, 3), PushStatus::Full);
    EXPECT_EQ(*co_await rx.recv(), 1);
    EXPECT_EQ(tx.push_within(5, 3), PushStatus::Sent);

    // wait_below: wakes once the receiver has taken enough, or is gone.
    auto [utx, urx] = unbounded_channel<int>();
    for (int i = 0; i < 4; ++i) utx.try_send(i);
    std::atomic<int> woke{0};
    asio::co_spawn(ex, [t = utx, &woke]() -> awaitable<void> {
      co_await t.wait_below(2);
      ++woke;
    }, asio::detached);
    co_await sleep(20ms);
    EXPECT_EQ(woke, 0);
    co_await urx.recv();
    co_await urx.recv();
    co_await sleep(20ms);
    EXPECT_EQ(woke, 0);  // two still queued
    co_await urx.recv();
    co_await sleep(20ms);
    EXPECT_EQ(woke, 1);
    asio::co_spawn(ex, [t = utx, &woke]() -> awaitable<void> {
      co_await t.wait_below(1);
      ++woke;
    }, asio::detached);
    co_await sleep(20ms);
    { auto gone = std::move(urx); }
    co_await sleep(20ms);
    EXPECT_EQ(woke, 2);
    EXPECT_EQ(utx.push_within(9, 100), PushStatus::Closed);
  });
}

TEST(AsyncChannel, WaitingForRoomThatIsThereCostsATurnOnlyBehindQueuedItems) {
  // A producer checks for room before every message. wait_bytes_below with
  // room never suspends; wait_below suspends only behind items already
  // queued, taking one turn of the loop, so a producer reading in place does
  // not queue a run of them (work posted meanwhile runs after its first).
  for (const bool by_bytes : {false, true}) {
    SCOPED_TRACE(by_bytes ? "wait_bytes_below" : "wait_below");
    asio::io_context loop(1);
    auto [tx, rx] = unbounded_channel<Bytes>();
    int sent = 0;
    std::optional<int> sent_when_probed;
    asio::co_spawn(loop, [&sent, by_bytes, t = tx]() -> awaitable<void> {
      for (int i = 0; i < 100; ++i) {
        if (by_bytes)
          co_await t.wait_bytes_below(100000, 100000);
        else
          co_await t.wait_below(1000);
        t.try_send(Bytes(10));
        ++sent;
      }
    }, asio::detached);
    asio::post(loop, [&] { sent_when_probed = sent; });
    loop.run();
    ASSERT_TRUE(sent_when_probed);
    EXPECT_EQ(*sent_when_probed, by_bytes ? 100 : 1);
    EXPECT_EQ(sent, 100);
  }
}

TEST(AsyncChannel, TasksThatWakeEachOtherStillLetTheLoopsOtherWorkRun) {
  // Each wake-up runs in the chain of the one that woke it, without a trip
  // round the loop; a chain that never ends must still leave the loop's
  // other work its turn.
  asio::io_context loop(1);
  auto [ping_tx, ping_rx] = unbounded_channel<int>();
  auto [pong_tx, pong_rx] = unbounded_channel<int>();
  int rounds = 0;
  bool stop = false;
  std::optional<int> rounds_when_probed;
  asio::co_spawn(loop, [&, rx = std::move(ping_rx), tx = pong_tx]() mutable -> awaitable<void> {
    while (auto v = co_await rx.recv()) {
      if (stop || *v >= 100000) co_return;
      tx.try_send(*v + 1);
    }
  }, asio::detached);
  asio::co_spawn(loop, [&, rx = std::move(pong_rx), tx = ping_tx]() mutable -> awaitable<void> {
    tx.try_send(0);
    while (auto v = co_await rx.recv()) {
      ++rounds;
      tx.try_send(*v + 1);
      if (stop) co_return;
    }
  }, asio::detached);
  asio::post(loop, [&] {
    // Queued after both tasks' first steps, with the exchange already going.
    asio::post(loop, [&] {
      rounds_when_probed = rounds;
      stop = true;
    });
  });
  ping_tx = {};
  pong_tx = {};
  loop.run();
  ASSERT_TRUE(rounds_when_probed);
  EXPECT_LT(*rounds_when_probed, 100);
}

TEST(AsyncChannel, AReceiverWokenInPlaceRunsInsideASendFromItsLoopOutsideItsStrand) {
  // A connection's writer takes a message inside the send that queues it,
  // without a turn of the loop, and sees the channel's end inside the drop
  // of its last sender. Sent from inside the writer's own strand, to a
  // receiver that did not ask, or from another thread, the message waits for
  // the receiver's turn on its own loop, as any other.
  enum class From { Loop, SameStrand, OtherThread };
  struct Case {
    const char* name;
    bool relocatable;
    bool in_place;
    From from;
    bool end;  // the last sender goes instead of sending
    bool runs_inside;
  };
  const Case cases[] = {
      {"strand, in place, sent from its loop", false, true, From::Loop, false, true},
      {"relocatable strand, in place, sent from its loop", true, true, From::Loop, false, true},
      {"strand, in place, its end from its loop", false, true, From::Loop, true, true},
      {"strand, not asked, sent from its loop", false, false, From::Loop, false, false},
      {"strand, in place, sent from inside the strand", false, true, From::SameStrand, false, false},
      {"relocatable strand, in place, sent from inside the strand", true, true, From::SameStrand, false, false},
      {"strand, in place, sent from another thread", false, true, From::OtherThread, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context loop(1), spare(1);
    const asio::any_io_executor strand = c.relocatable
                                             ? relocatable_strand(loop.get_executor(), {spare.get_executor()})
                                             : asio::any_io_executor(asio::make_strand(loop));
    auto [tx, rx] = unbounded_channel<int>();
    std::vector<std::string> order;
    std::thread::id received_on;
    asio::co_spawn(strand, [&, in_place = c.in_place, rx = std::move(rx)]() mutable -> awaitable<void> {
      rx.wake_in_place(in_place);
      const auto v = co_await rx.recv();
      order.push_back(v ? "received " + std::to_string(*v) : "ended");
      received_on = std::this_thread::get_id();
    }, asio::detached);
    std::optional<Sender<int>> last(std::move(tx));
    auto send = [&order, &last, end = c.end] {
      if (end)
        last.reset();
      else
        last->try_send(7);
      order.push_back("sent");
    };
    // Each send is queued behind the receiver's first step, its wait.
    switch (c.from) {
      case From::Loop: asio::post(loop, send); break;
      case From::SameStrand: asio::post(strand, send); break;
      case From::OtherThread: asio::post(loop, [&] { std::thread(send).join(); }); break;
    }
    loop.run();
    const std::string got = c.end ? "ended" : "received 7";
    const std::vector<std::string> inside{got, "sent"}, after{"sent", got};
    EXPECT_EQ(order, c.runs_inside ? inside : after);
    EXPECT_EQ(received_on, std::this_thread::get_id());
  }
}

TEST(AsyncWaiters, AWakerThatThrowsLosesNoWaiterItWoke) {
  // The first waiter, resumed, wakes the second and then throws: the second
  // must still run once the loop runs again.
  asio::io_context loop(1);
  auto waiter = [&loop](auto handler) {
    detail::Waiter w;
    w.work = detail::tracked(loop.get_executor());
    w.handler = detail::WaitHandler(std::move(handler));
    return w;
  };
  bool second_ran = false;
  detail::Waiter second = waiter([&second_ran](boost::system::error_code) { second_ran = true; });
  detail::Waiter first = waiter([second = std::move(second)](boost::system::error_code) mutable {
    detail::complete(std::move(second), {});
    throw std::runtime_error("waker failed");
  });
  detail::complete(std::move(first), {});
  EXPECT_THROW(loop.run(), std::runtime_error);
  EXPECT_FALSE(second_ran);
  loop.run();
  EXPECT_TRUE(second_ran);
}

TEST(AsyncChannel, ByteWeightIsQueuedWeightAtBothEndsAndCanBoundAPush) {
  run([]() -> awaitable<void> {
    auto [tx, rx] = bounded_channel<Bytes>(2);
    EXPECT_TRUE(tx.try_send(Bytes(300)));
    EXPECT_TRUE(tx.try_send(Bytes(0)));
    EXPECT_EQ(tx.bytes(), 300u);
    EXPECT_EQ(rx.bytes(), 300u);
    // push_within refuses what would pass either limit, and takes what fits exactly.
    const struct {
      size_t size, items, bytes;
      PushStatus want;
    } pushes[] = {
        {701, 100, 1000, PushStatus::Full},  // 1001 bytes
        {700, 2, 1000, PushStatus::Full},    // a third item
        {700, 100, 1000, PushStatus::Sent},  // 1000 bytes, past the capacity of 2
        {1, 100, 1000, PushStatus::Full},
        {0, 100, 1000, PushStatus::Sent},    // weighs nothing
    };
    for (const auto& p : pushes) EXPECT_EQ(tx.push_within(Bytes(p.size), p.items, p.bytes), p.want) << p.size;
    EXPECT_EQ(rx.bytes(), 1000u);
    EXPECT_EQ((co_await rx.recv())->size(), 300u);
    EXPECT_EQ(tx.bytes(), 700u);
    // A bounded send that waited for room counts once it is let in.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [t = tx]() mutable -> awaitable<void> { co_await t.send(Bytes(50)); }, asio::detached);
    co_await sleep(20ms);
    EXPECT_EQ(rx.bytes(), 700u);  // it waits: three items queued
    EXPECT_EQ((co_await rx.recv())->size(), 0u);
    EXPECT_EQ((co_await rx.recv())->size(), 700u);
    co_await sleep(20ms);
    EXPECT_EQ(rx.bytes(), 50u);

    // Types without a weight weigh nothing.
    auto [itx, irx] = unbounded_channel<int>();
    itx.try_send(1);
    EXPECT_EQ(irx.bytes(), 0u);
    EXPECT_EQ(itx.push_within(2, 10, 0), PushStatus::Sent);
  });
}

TEST(AsyncChannel, ProducerWaitingOnBytesWakesBelowTheLowMarkOrWhenTheReceiverGoes) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = unbounded_channel<Bytes>();
    for (int i = 0; i < 4; ++i) tx.try_send(Bytes(100));
    std::atomic<int> woke{0};
    co_await tx.wait_bytes_below(401, 0);  // under the high mark: at once
    asio::co_spawn(ex, [t = tx, &woke]() -> awaitable<void> {
      co_await t.wait_bytes_below(400, 150);
      ++woke;
    }, asio::detached);
    co_await sleep(20ms);
    EXPECT_EQ(woke, 0);
    co_await rx.recv();
    co_await rx.recv();
    co_await sleep(20ms);
    EXPECT_EQ(woke, 0);  // 200 bytes: below the high mark, not yet the low one
    co_await rx.recv();
    co_await sleep(20ms);
    EXPECT_EQ(woke, 1);
    asio::co_spawn(ex, [t = tx, &woke]() -> awaitable<void> {
      co_await t.wait_bytes_below(100, 100);
      ++woke;
    }, asio::detached);
    co_await sleep(20ms);
    EXPECT_EQ(woke, 1);
    { auto gone = std::move(rx); }
    co_await sleep(20ms);
    EXPECT_EQ(woke, 2);
  });
}

TEST(AsyncChannel, DiscardingDropsWhatIsQueuedAndLetsWaitingSendersIn) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto tally = std::make_shared<ByteTally>();
    auto [tx, rx] = bounded_channel<Bytes>(2, tally);
    tx.try_send(Bytes(100));
    tx.try_send(Bytes(200));
    std::atomic<int> sent{0};
    asio::co_spawn(ex, [t = tx, &sent]() mutable -> awaitable<void> {
      if (co_await t.send(Bytes(7))) ++sent;
    }, asio::detached);
    asio::co_spawn(ex, [t = tx, &sent]() -> awaitable<void> {
      co_await t.wait_bytes_below(300, 50);
      ++sent;
    }, asio::detached);
    co_await sleep(20ms);
    EXPECT_EQ(sent, 0);
    tx.discard_queued();
    co_await sleep(20ms);
    EXPECT_EQ(sent, 2);
    EXPECT_EQ(rx.bytes(), 7u);
    EXPECT_EQ(tally->bytes(), 7u);
    tx = {};
    EXPECT_EQ((co_await rx.recv())->size(), 7u);
    EXPECT_FALSE(co_await rx.recv());
  });
}

TEST(AsyncChannel, TallyAddsUpItsChannelsUntilTakenDroppedOrTheirSendersGo) {
  run([]() -> awaitable<void> {
    auto tally = std::make_shared<ByteTally>();
    auto [atx, arx] = bounded_channel<Bytes>(8, tally);
    auto [btx, brx] = unbounded_channel<Bytes>(tally);
    atx.try_send(Bytes(10));
    atx.try_send(Bytes(20));
    btx.try_send(Bytes(5));
    EXPECT_EQ(tally->bytes(), 35u);
    co_await arx.recv();
    EXPECT_EQ(tally->bytes(), 25u);
    // While one copy of a sender remains, the channel still counts.
    auto atx2 = atx;
    atx = {};
    EXPECT_EQ(tally->bytes(), 25u);
    // Its last sender gone, a channel leaves the tally, yet its reader gets everything.
    atx2 = {};
    EXPECT_EQ(tally->bytes(), 5u);
    EXPECT_EQ(arx.bytes(), 20u);
    EXPECT_EQ((co_await arx.recv())->size(), 20u);
    EXPECT_FALSE(co_await arx.recv());
    EXPECT_EQ(tally->bytes(), 5u);
    // A dropped receiver takes what it held out.
    { auto gone = std::move(brx); }
    EXPECT_EQ(tally->bytes(), 0u);

    // Racing producers and a consumer leave nothing counted behind.
    constexpr int kProducers = 4, kItems = 5000;
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = bounded_channel<Bytes>(16, tally);
    std::atomic<size_t> sent{0};
    for (int p = 0; p < kProducers; ++p) {
      asio::co_spawn(asio::make_strand(ex), [t = tx, p, &sent]() mutable -> awaitable<void> {
        for (int i = 0; i < kItems; ++i) {
          const size_t n = static_cast<size_t>((i * 7 + p) % 300);
          if (i % 2) {
            co_await t.send(Bytes(n));
          } else {
            while (t.push_within(Bytes(n), 64, 4096) != PushStatus::Sent) co_await sleep(0ms);
          }
          sent += n;
        }
      }, asio::detached);
    }
    tx = {};
    size_t got = 0;
    while (auto b = co_await rx.recv()) got += b->size();
    EXPECT_EQ(got, sent.load());
    EXPECT_EQ(rx.bytes(), 0u);
    EXPECT_EQ(tally->bytes(), 0u);
  });
}

// A runtime torn down with a task waiting on a one-shot whose sender goes in
// the same teardown: completing the waiter destroys its frame on the spot,
// and that must not meet the one-shot's own lock.
TEST(AsyncOneShot, TeardownWithAWaitingReceiverDoesNotDeadlock) {
  std::promise<void> finished;
  auto done = finished.get_future();
  std::thread([finished = std::move(finished)]() mutable {
    for (int round = 0; round < 50; ++round) {
      asio::io_context ioc;
      auto strand = asio::make_strand(ioc);
      auto [tx, rx] = oneshot<bool>();
      asio::co_spawn(strand, [rx = std::move(rx)]() mutable -> awaitable<void> { co_await rx.wait(); },
                     asio::detached);
      asio::co_spawn(strand, [tx = std::move(tx)]() mutable -> awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(use_awaitable);
      }, asio::detached);
      ioc.run_for(1ms);
    }
    finished.set_value();
  }).detach();  // a deadlocked one stays behind; the test reports it
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "teardown deadlocked";
}

// Tasks that wait on something only they could end: nothing will ever wake
// them, and each one's frame holds the state that holds it.
awaitable<void> recv_holding_its_sender(Receiver<int> rx, [[maybe_unused]] Sender<int> tx,
                                        [[maybe_unused]] std::shared_ptr<int> held) {
  co_await rx.recv();
}
awaitable<void> send_holding_its_receiver(Sender<int> tx, [[maybe_unused]] Receiver<int> rx,
                                          [[maybe_unused]] std::shared_ptr<int> held) {
  co_await tx.send(1);
  co_await tx.send(2);  // the room it waits for is its own to make
}
awaitable<void> wait_holding_its_sender(OneShotReceiver<int> rx, [[maybe_unused]] OneShotSender<int> tx,
                                        [[maybe_unused]] std::shared_ptr<int> held) {
  co_await rx.wait();
}
awaitable<void> lock_twice(AsyncMutex m, [[maybe_unused]] std::shared_ptr<int> held) {
  auto g = co_await m.lock();
  auto again = co_await m.lock();
}

// Only their event loop can end such tasks: when it goes, they go with it,
// and so does everything they hold. Across two loops too, each task waiting
// on a channel whose sender waits on the other loop.
TEST(AsyncTeardown, TasksLeftWaitingEndWithTheirEventLoop) {
  auto held = std::make_shared<int>(0);
  {
    asio::io_context ioc;
    auto strand = asio::make_strand(ioc);
    auto [tx1, rx1] = unbounded_channel<int>();
    asio::co_spawn(strand, recv_holding_its_sender(std::move(rx1), tx1, held), asio::detached);
    auto [tx2, rx2] = bounded_channel<int>(1);
    asio::co_spawn(ioc, send_holding_its_receiver(tx2, std::move(rx2), held), asio::detached);
    auto [tx3, rx3] = oneshot<int>();
    asio::co_spawn(ioc, wait_holding_its_sender(std::move(rx3), std::move(tx3), held), asio::detached);
    asio::co_spawn(ioc, lock_twice(AsyncMutex(), held), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run_for(200ms); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(held.use_count(), 5);
  }
  EXPECT_EQ(held.use_count(), 1);

  {
    asio::io_context a, b;
    auto [to_a, a_rx] = unbounded_channel<int>();
    auto [to_b, b_rx] = unbounded_channel<int>();
    asio::co_spawn(a, recv_holding_its_sender(std::move(a_rx), to_b, held), asio::detached);
    asio::co_spawn(b, recv_holding_its_sender(std::move(b_rx), to_a, held), asio::detached);
    to_a = {};
    to_b = {};
    std::thread ta([&] { a.run_for(100ms); });
    b.run_for(100ms);
    ta.join();
    EXPECT_EQ(held.use_count(), 3);
  }
  EXPECT_EQ(held.use_count(), 1);
}

// A loop lists only the tasks waiting now: one that was woken, or whose
// wait was cancelled, leaves the list.
TEST(AsyncTeardown, WokenAndCancelledWaitsLeaveTheLoopsList) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ioc;
  auto& parked = asio::use_service<detail::ParkedWaiters>(ioc);
  auto [tx, rx] = unbounded_channel<int>();
  int rounds = 0;
  asio::co_spawn(ioc, [](Receiver<int> rx, Sender<int> tx, detail::ParkedWaiters& parked,
                         int& rounds) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 100; ++i) {
      asio::post(ex, [tx, i] { tx.try_send(i); });
      EXPECT_EQ(*co_await rx.recv(), i);  // waits, then is woken
      asio::steady_timer t(ex, 1ms);
      auto r = co_await (rx.recv() || t.async_wait(use_awaitable));  // waits, then is cancelled
      EXPECT_EQ(r.index(), 1u);
      EXPECT_EQ(parked.size(), 0u);
      ++rounds;
    }
  }(std::move(rx), tx, parked, rounds), asio::detached);
  ioc.run();
  EXPECT_EQ(rounds, 100);
}

TEST(AsyncChannel, CancelledReceiveLosesNoLaterItem) {
  using namespace asio::experimental::awaitable_operators;
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = unbounded_channel<int>();
    asio::steady_timer t(ex, 20ms);
    auto r = co_await (rx.recv() || t.async_wait(use_awaitable));
    EXPECT_EQ(r.index(), 1u);  // the timer won
    EXPECT_TRUE(tx.try_send(5));
    EXPECT_EQ(*co_await rx.recv(), 5);
  });
}

// The queue grows while wrapped around its end: the order must survive.
TEST(AsyncChannel, QueueKeepsOrderAcrossGrowthWhileWrapped) {
  detail::ItemQueue<std::string> q;
  int next_in = 0, next_out = 0;
  for (int round = 1; round <= 6; ++round) {
    for (int i = 0; i < round * 3; ++i) q.push_back(std::to_string(next_in++));
    for (int i = 0; i < round * 2; ++i) {
      ASSERT_EQ(q.front(), std::to_string(next_out++));
      q.pop_front();
    }
  }
  while (!q.empty()) {
    ASSERT_EQ(q.front(), std::to_string(next_out++));
    q.pop_front();
  }
  EXPECT_EQ(next_out, next_in);
}

// The interrupt comes from the receiver's own strand, as the idle watch's
// does: it cannot run before the receive waits.
TEST(AsyncChannel, InterruptedReceiveEndsEmptyAndKeepsWhatIsQueued) {
  run([]() -> awaitable<void> {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto [tx, rx] = unbounded_channel<int>();
    auto body = [&tx = tx, &rx = rx, strand]() -> awaitable<void> {
      EXPECT_FALSE(rx.interrupt_recv());  // nobody waits
      asio::steady_timer t(strand, 20ms);
      t.async_wait([&rx](boost::system::error_code) { EXPECT_TRUE(rx.interrupt_recv()); });
      EXPECT_EQ(co_await rx.recv(), std::nullopt);
      EXPECT_TRUE(tx.try_send(7));
      EXPECT_FALSE(rx.interrupt_recv());  // queued, not waiting
      EXPECT_EQ(*co_await rx.recv(), 7);
    };
    co_await asio::co_spawn(strand, body(), use_awaitable);
  });
}

// A wait for an item takes none: the item stays for try_recv, the end shows
// as nothing to take, and an interrupt ends the wait with an error.
TEST(AsyncChannel, WaitingForAnItemTakesNoneAndSeesTheEndAndInterrupts) {
  run([]() -> awaitable<void> {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto body = [strand]() -> awaitable<void> {
      auto [tx, rx] = unbounded_channel<int>();
      asio::steady_timer t(strand, 20ms);
      t.async_wait([&tx = tx](boost::system::error_code) { EXPECT_TRUE(tx.try_send(4)); });
      auto [woken] = co_await rx.wait_ready();
      EXPECT_FALSE(woken);
      EXPECT_EQ(rx.try_recv(), 4);

      EXPECT_TRUE(tx.try_send(6));
      auto [queued] = co_await rx.wait_ready();  // already there: no wait
      EXPECT_FALSE(queued);
      EXPECT_EQ(rx.size(), 1u);
      EXPECT_EQ(rx.try_recv(), 6);

      t.expires_after(20ms);
      t.async_wait([&rx = rx](boost::system::error_code) { EXPECT_TRUE(rx.interrupt_recv()); });
      auto [interrupted] = co_await rx.wait_ready();
      EXPECT_EQ(interrupted, asio::error::operation_aborted);

      t.expires_after(20ms);
      t.async_wait([&tx = tx](boost::system::error_code) { tx = Sender<int>(); });
      auto [ended] = co_await rx.wait_ready();
      EXPECT_FALSE(ended);
      EXPECT_EQ(rx.try_recv(), std::nullopt);
      EXPECT_TRUE(rx.finished());

      Receiver<int> taken = std::move(rx);
      auto [moved] = co_await rx.wait_ready();  // nothing to wait on: at once
      EXPECT_FALSE(moved);
      EXPECT_TRUE(rx.finished());
    };
    co_await asio::co_spawn(strand, body(), use_awaitable);
  });
}

TEST(AsyncOneShot, InterruptEndsTheWaitAndOutlivesTheReceiver) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      auto [tx, rx] = oneshot<int>();
      asio::steady_timer t(ex, 20ms);
      t.async_wait([stop = rx.interrupter()](boost::system::error_code) { stop(); });
      EXPECT_EQ(co_await rx.wait(), std::nullopt);  // ended, nothing sent
      EXPECT_TRUE(tx.send(3));                       // the receiver lives on
      EXPECT_EQ(rx.try_take(), 3);
    }
    {
      auto [tx, rx] = oneshot<int>();
      rx.interrupter()();  // before the wait, as a timer on another thread may
      EXPECT_EQ(co_await rx.wait(), std::nullopt);
      EXPECT_TRUE(tx.send(5));
      EXPECT_EQ(co_await rx.wait(), 5);  // the interrupt ended one wait only
    }
    {
      auto [tx, rx] = oneshot<int>();
      EXPECT_TRUE(tx.send(4));
      rx.interrupter()();  // nobody waits: the value stays
      EXPECT_EQ(co_await rx.wait(), 4);
    }
    std::optional<OneShotReceiver<int>::Interrupt> late;
    {
      auto [tx, rx] = oneshot<int>();
      late.emplace(rx.interrupter());
    }
    (*late)();  // its receiver is gone: nothing to end
  });
}

// The watch ends a receive loop's wait only once nothing arrived for its
// limit, however long the loop ran before.
TEST(AsyncIdleWatch, EndsTheWaitOnlyAfterALimitWithNothing) {
  run([]() -> awaitable<void> {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto [tx, rx] = unbounded_channel<int>();
    constexpr auto kLimit = 400ms;
    constexpr int kItems = 30;  // 30 x 20 ms: the loop lives past its limit
    asio::co_spawn(
        strand,
        [tx = tx]() -> awaitable<void> {
          for (int i = 0; i < kItems; ++i) {
            co_await sleep(20ms);
            tx.try_send(i);
          }
        },
        asio::detached);
    auto loop = [&rx = rx, kLimit]() -> awaitable<std::pair<int, bool>> {
      IdleWatch idle(co_await asio::this_coro::executor, kLimit, [&rx] { return rx.interrupt_recv(); });
      int got = 0;
      while (co_await rx.recv()) {
        idle.saw_activity();
        ++got;
      }
      co_return std::pair{got, idle.fired()};
    };
    const auto start = std::chrono::steady_clock::now();
    auto [got, fired] = co_await asio::co_spawn(strand, loop(), use_awaitable);
    EXPECT_EQ(got, kItems);  // no wait ended while items came
    EXPECT_TRUE(fired);      // the sender lives on: only the watch ended it
    EXPECT_GE(std::chrono::steady_clock::now() - start, kItems * 20ms + kLimit);
  });
}

TEST(AsyncOneShot, ValueSenderGoneAndReceiverGone) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      auto [tx, rx] = oneshot<std::string>();
      asio::co_spawn(ex, [tx = std::move(tx)]() mutable -> awaitable<void> {
        co_await sleep(10ms);
        EXPECT_TRUE(tx.send("done"));
      }, asio::detached);
      EXPECT_EQ(*co_await rx.wait(), "done");
    }
    {
      auto [tx, rx] = oneshot<int>();
      asio::co_spawn(ex, [tx = std::move(tx)]() mutable -> awaitable<void> {
        co_await sleep(10ms);  // dropped without sending
      }, asio::detached);
      EXPECT_FALSE(co_await rx.wait());
    }
    {
      auto [tx, rx] = oneshot<int>();
      EXPECT_FALSE(tx.is_closed());
      { auto gone = std::move(rx); }
      EXPECT_TRUE(tx.is_closed());
      EXPECT_FALSE(tx.send(1));
    }
  });
}

TEST(AsyncMutex, GrantsInArrivalOrderAndExcludesAcrossThreads) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex mu;
    std::vector<int> order;
    std::mutex order_mu;
    auto held = co_await mu.lock();
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(asio::make_strand(ex), [&, i]() -> awaitable<void> {
        auto g = co_await mu.lock();
        std::lock_guard l(order_mu);
        order.push_back(i);
      }, asio::detached);
      co_await sleep(5ms);  // arrive one after the other
    }
    EXPECT_FALSE(mu.try_lock().owns_lock());
    held.unlock();
    auto last = co_await mu.lock();  // queued behind all five
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    last.unlock();

    // A read-modify-write with a suspension inside: any overlap loses updates.
    int counter = 0;
    std::atomic<int> finished{0};
    for (int t = 0; t < 8; ++t) {
      asio::co_spawn(asio::make_strand(ex), [&]() -> awaitable<void> {
        for (int i = 0; i < 200; ++i) {
          auto g = co_await mu.lock();
          int v = counter;
          if (i % 50 == 0) co_await sleep(0ms);
          counter = v + 1;
        }
        ++finished;
      }, asio::detached);
    }
    while (finished != 8) co_await sleep(2ms);
    auto g = co_await mu.lock();
    EXPECT_EQ(counter, 1600);
  });
}

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncRwLock lock;
    std::vector<std::string> events;
    std::mutex ev_mu;
    auto note = [&](std::string e) {
      std::lock_guard l(ev_mu);
      events.push_back(std::move(e));
    };
    auto r1 = co_await lock.read();
    auto r2 = co_await lock.read();  // readers share
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      auto w = co_await lock.write();
      note("writer");
      co_await sleep(10ms);
      note("writer done");
    }, asio::detached);
    co_await sleep(10ms);
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      auto r = co_await lock.read();  // arrives after the writer: must wait for it
      note("late reader");
    }, asio::detached);
    co_await sleep(10ms);
    note("readers release");
    r1.unlock();
    r2.unlock();
    co_await sleep(40ms);
    auto w = co_await lock.write();
    EXPECT_EQ(events, (std::vector<std::string>{"readers release", "writer", "writer done", "late reader"}));
  });
}

// A strand made from another strand (the executor a proxied connection's task
// runs on) must not wait on it: here the first strand's handler waits for one
// on the new strand, which can only run beside it. Both kinds of strand the
// runtime hands out are covered, and a strand of a strand.
TEST(AsyncStrand, OwnStrandRunsBesideTheStrandItWasMadeFrom) {
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  const asio::any_io_executor plain = ioc.get_executor();
  const asio::any_io_executor froms[] = {asio::make_strand(ioc), asio::make_strand(plain),
                                         asio::make_strand(asio::any_io_executor(asio::make_strand(ioc)))};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });
  for (const auto& from : froms) {
    std::promise<void> other_ran;
    std::promise<bool> first_saw_it;
    asio::post(from, [&] {
      first_saw_it.set_value(other_ran.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready);
    });
    asio::post(own_strand(from), [&] { other_ran.set_value(); });
    EXPECT_TRUE(first_saw_it.get_future().get());
  }
  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
}

// A relay's spare worker is the one after its connection's, wrapping round;
// an executor that is none of them, or a single worker, has no spare.
TEST(AsyncWorkers, AfterIsTheNextWorkerOrNone) {
  asio::io_context a, b, c, other;
  const Workers three(std::vector<asio::any_io_executor>{a.get_executor(), b.get_executor(), c.get_executor()});
  const struct {
    asio::any_io_executor from;
    std::optional<asio::any_io_executor> expected;
  } cases[] = {
      {a.get_executor(), b.get_executor()},
      {c.get_executor(), a.get_executor()},
      {other.get_executor(), std::nullopt},
  };
  for (const auto& row : cases) EXPECT_EQ(three.after(row.from), row.expected);
  EXPECT_EQ(Workers(a.get_executor()).after(a.get_executor()), std::nullopt);
}

}  // namespace
}  // namespace kavlo::async
