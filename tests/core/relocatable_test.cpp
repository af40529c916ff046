// The relocatable strand: where its steps run as its traffic rises and falls,
// that they never overlap while it moves, and the socket it waits on.

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <list>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/async/relocatable.hpp"
#include "core/async/strand.hpp"

namespace kavlo::async {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// TwoLoops are a home and a spare loop, each run by a thread of its own.
struct TwoLoops {
  TwoLoops() {
    threads[0] = std::thread([this] { home.run(); });
    threads[1] = std::thread([this] { spare.run(); });
    home_id = threads[0].get_id();
    spare_id = threads[1].get_id();
  }
  ~TwoLoops() {
    home_work.reset();
    spare_work.reset();
    home.stop();
    spare.stop();
    for (auto& t : threads) t.join();
  }
  asio::io_context home, spare;
  asio::executor_work_guard<asio::io_context::executor_type> home_work = asio::make_work_guard(home);
  asio::executor_work_guard<asio::io_context::executor_type> spare_work = asio::make_work_guard(spare);
  std::thread threads[2];
  std::thread::id home_id, spare_id;
};

// run_on runs `task` on `ex` and waits for its result.
template <class T>
T run_on(const asio::any_io_executor& ex, asio::awaitable<T> task) {
  std::promise<T> result;
  asio::co_spawn(ex, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) result.set_exception(e);
    else result.set_value(std::move(v));
  });
  return result.get_future().get();
}

TEST(RelocatableStrand, MovesToTheSpareLoopWhileHeavyAndComesBackWhenLight) {
  TwoLoops loops;
  const auto strand = relocatable_strand(loops.home.get_executor(), {loops.spare.get_executor()});
  const auto where = run_on(strand, [&]() -> asio::awaitable<std::vector<std::thread::id>> {
    std::vector<std::thread::id> seen{std::this_thread::get_id()};
    auto step = [&]() -> asio::awaitable<void> {
      co_await asio::post(strand, asio::use_awaitable);
      seen.push_back(std::this_thread::get_id());
    };
    const RelocationPolicy policy;
    note_traffic(strand, 0);  // opens the first window
    std::this_thread::sleep_for(policy.window + 2ms);
    note_traffic(strand, 64 << 20);  // far above the heavy rate
    co_await step();
    note_traffic(strand, 1024);  // within the window: no decision yet
    co_await step();
    std::this_thread::sleep_for(policy.window + 2ms);
    note_traffic(strand, 0);  // a light window, but a stall this short stays
    co_await step();
    std::this_thread::sleep_for(policy.settle);
    note_traffic(strand, 0);  // light for longer than the settling time
    co_await step();
    co_return seen;
  }());
  const std::vector<std::thread::id> expected{loops.home_id, loops.spare_id, loops.spare_id, loops.spare_id,
                                              loops.home_id};
  EXPECT_EQ(where, expected);
}

// A policy that moves on every report: the steps queued on one loop when the
// next goes to the other must still run one at a time, in order.
TEST(RelocatableStrand, StepsNeverOverlapWhileItMoves) {
  TwoLoops loops;
  const RelocationPolicy flapping{0ms, 0.0, std::numeric_limits<double>::max(), 0ms};
  const auto strand = relocatable_strand(loops.home.get_executor(), {loops.spare.get_executor(), flapping});
  constexpr int kRound = 20000;
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0}, on_spare{0};
  int done = 0;  // only touched by the steps: a race here is what the sanitizer looks for
  int out_of_order = 0;
  int moves = 0;  // steps that ran on the other loop than the one before
  bool was_on_spare = false;
  int posted = 0;
  std::list<std::promise<void>> rounds;
  // How often it moves depends on timing: a loaded machine runs longer
  // stretches on one loop, so rounds go on until it has moved often enough.
  for (int round = 0; round < 20 && (round == 0 || moves <= 10); ++round) {
    auto& finished = rounds.emplace_back();
    const int end = posted + kRound;
    for (; posted < end; ++posted) {
      asio::post(strand, [&, i = posted, end] {
        if (inside.exchange(true)) ++overlaps;
        if (done != i) ++out_of_order;
        const bool here_spare = std::this_thread::get_id() == loops.spare_id;
        if (here_spare) ++on_spare;
        if (here_spare != was_on_spare) ++moves;
        was_on_spare = here_spare;
        note_traffic(strand, 1);
        inside = false;
        if (++done == end) finished.set_value();
      });
    }
    ASSERT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(out_of_order, 0);
  EXPECT_GT(on_spare.load(), 0);
  EXPECT_LT(on_spare.load(), posted);
  EXPECT_GT(moves, 10);
}

// While on the spare loop, a wait on the connection is watched there, on a
// duplicate of it, and what the peer sends then arrives through it. Back home,
// the duplicate goes once no wait holds it.
TEST(RelocatableStrand, ASocketIsWaitedOnFromTheLoopTheWorkIsOn) {
  TwoLoops loops;
  // Any report moves the work from home; a report of nothing brings it back.
  const RelocationPolicy policy{0ms, 0.0, 1e12, 0ms};
  const auto strand = relocatable_strand(loops.home.get_executor(), {loops.spare.get_executor(), policy});
  asio::io_context peer_ctx;
  tcp::acceptor acceptor(peer_ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket ours(own_strand(strand));  // opened from the strand, as a connection is
  ours.connect(acceptor.local_endpoint());
  tcp::socket peer = acceptor.accept();
  ASSERT_TRUE(is_relocatable(ours.get_executor()));
  WaitingSocket waiting(ours);

  struct Seen {
    bool home_uses_the_socket = false;
    std::string data;
    bool watched_on_spare = false;
    bool kept_while_held = false;
    bool closed_when_free = false;
  };
  std::promise<Seen> result;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<Seen> {
        Seen seen;
        {
          const auto w = waiting.wait();
          seen.home_uses_the_socket = &w.socket() == &ours && !waiting.has_duplicate();
        }
        note_traffic(strand, 1);
        co_await asio::post(strand, asio::use_awaitable);  // now on the spare loop
        const auto w = waiting.wait();
        seen.watched_on_spare = &w.socket() != &ours && &asio::query(w.socket().get_executor(), asio::execution::context) ==
                                                        &static_cast<asio::execution_context&>(loops.spare);
        char buf[16];
        const size_t n = co_await w.socket().async_read_some(asio::buffer(buf), asio::use_awaitable);
        seen.data.assign(buf, n);
        note_traffic(strand, 0);
        co_await asio::post(strand, asio::use_awaitable);  // home again
        {
          const auto other = waiting.wait();  // `w` still holds the duplicate
          seen.kept_while_held = &other.socket() == &ours && waiting.has_duplicate();
        }
        co_return seen;
      },
      [&](std::exception_ptr e, Seen v) {
        if (e) result.set_exception(e);
        else result.set_value(std::move(v));
      });
  std::this_thread::sleep_for(50ms);  // the read waits by now, rather than finding the data there
  asio::write(peer, asio::buffer("hello", 5));
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  Seen seen = fut.get();
  std::promise<void> closed;
  asio::post(strand, [&] {
    { const auto w = waiting.wait(); }
    seen.closed_when_free = !waiting.has_duplicate();
    boost::system::error_code ignored;
    ours.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  EXPECT_TRUE(seen.home_uses_the_socket);
  EXPECT_EQ(seen.data, "hello");
  EXPECT_TRUE(seen.watched_on_spare);
  EXPECT_TRUE(seen.kept_while_held);
  EXPECT_TRUE(seen.closed_when_free);
  // Both gone: the peer sees the end (within a bound, not a hang, if not).
  const timeval bound{5, 0};
  ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  char byte;
  boost::system::error_code ec;
  peer.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace kavlo::async
