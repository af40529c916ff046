// finish_connection against a real client socket: it ends as soon as the
// client ends, and never waits past its limit however the client behaves.
// read_socket_chunk on a pool: every stream arrives whole, byte for byte,
// while its reads wait and resume on whichever thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "client/net/socket_io.hpp"
#include "core/async/strand.hpp"
#include "core/async_runner.hpp"
#include "core/bytes.hpp"

namespace kavlo::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

enum class Client { Ended, Reset, Silent, Sending };

// finish times one finish_connection while the client behaves as `how`, and
// whether the client then saw a clean end.
struct Finished {
  Clock::duration took{};
  bool clean_end = false;
};

// on_one_loop drives `fn` on a loop that one thread runs, marked so, as the
// runtime's workers are (the pool of async::testing::run is the other case).
template <class F>
void on_one_loop(F fn) {
  asio::io_context loop;
  async::mark_one_thread(loop);
  bool done = false;
  std::exception_ptr err;
  asio::co_spawn(loop, fn(), [&](std::exception_ptr e) {
    err = e;
    done = true;
  });
  loop.run_for(10s);
  ASSERT_TRUE(done) << "test coroutine hung";
  if (err) std::rethrow_exception(err);
}

Finished finish(Client how, std::chrono::milliseconds limit, bool one_loop) {
  Finished result;
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket app(ex);
    co_await app.async_connect(acc.local_endpoint(), asio::use_awaitable);
    tcp::socket local = co_await acc.async_accept(asio::use_awaitable);
    boost::system::error_code ec;
    if (how == Client::Ended) app.shutdown(tcp::socket::shutdown_send, ec);
    if (how == Client::Reset) {
      app.set_option(asio::socket_base::linger(true, 0), ec);
      app.close(ec);
    }
    Finished out;
    bool done = false;
    auto ours = [&]() -> asio::awaitable<void> {
      const auto start = Clock::now();
      co_await finish_connection(local, limit);
      out.took = Clock::now() - start;
      done = true;
      local.close(ec);
    };
    auto theirs = [&]() -> asio::awaitable<void> {
      if (how == Client::Reset) co_return;
      const Bytes chunk(16 * 1024, 'x');
      asio::steady_timer pace(ex);
      while (how == Client::Sending && !done) {
        auto [wec, n] = co_await asio::async_write(app, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
        pace.expires_after(1ms);
        co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (how == Client::Sending) co_return;
      Bytes buf(64);
      auto [rec, n] = co_await app.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      out.clean_end = rec == asio::error::eof;
    };
    co_await (ours() && theirs());
    result = out;
  };
  if (one_loop) {
    on_one_loop(body);
  } else {
    async::testing::run(body, 2);
  }
  return result;
}

TEST(FinishConnection, EndsWithTheClientAndNeverWaitsPastItsLimit) {
  // On a loop of its own, as in the runtime, and on a pool of threads.
  for (bool one_loop : {true, false}) {
    SCOPED_TRACE(one_loop ? "one loop" : "pool");
    // A client that has ended or reset: no wait for the limit.
    for (Client how : {Client::Ended, Client::Reset}) {
      SCOPED_TRACE(how == Client::Ended ? "ended" : "reset");
      auto f = finish(how, 5s, one_loop);
      EXPECT_LT(f.took, 2s);
      if (how == Client::Ended) {
        EXPECT_TRUE(f.clean_end);
      }
    }
    // A client that stays silent or keeps sending: the limit, and not much more.
    for (Client how : {Client::Silent, Client::Sending}) {
      SCOPED_TRACE(how == Client::Silent ? "silent" : "sending");
      auto f = finish(how, 200ms, one_loop);
      EXPECT_GE(f.took, 200ms);
      EXPECT_LT(f.took, 1500ms);
      if (how == Client::Silent) {
        EXPECT_TRUE(f.clean_end);  // our end came first
      }
    }
  }
}

TEST(ReadSocketChunk, StreamsArriveWholeWhileReadsResumeOnOtherThreads) {
  constexpr int kStreams = 16;
  constexpr size_t kMax = 8192;
  struct Stream {
    Bytes sent, received;
    boost::system::error_code end;
    bool oversized = false;
  };
  std::vector<Stream> streams(kStreams);
  async::testing::run(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
        auto left = std::make_shared<std::atomic<int>>(2 * kStreams);
        for (int i = 0; i < kStreams; ++i) {
          auto app = std::make_shared<tcp::socket>(ex);
          co_await app->async_connect(acc.local_endpoint(), asio::use_awaitable);
          auto local = std::make_shared<tcp::socket>(co_await acc.async_accept(asio::use_awaitable));
          Stream& st = streams[static_cast<size_t>(i)];
          // Pieces of every size up to past `kMax`, with pauses, so reads find
          // the socket empty and wait.
          for (size_t n = 1; st.sent.size() < 200 * 1000; n = n * 7 % 12007 + 1)
            for (size_t k = 0; k < n; ++k) st.sent.push_back(static_cast<uint8_t>(i * 31 + st.sent.size() * 7));
          asio::co_spawn(
              ex,
              [app, &st, i]() -> asio::awaitable<void> {
                size_t off = 0;
                for (size_t n = 1 + static_cast<size_t>(i); off < st.sent.size(); n = n * 7 % 12007 + 1) {
                  const size_t take = std::min(n, st.sent.size() - off);
                  co_await asio::async_write(*app, asio::buffer(st.sent.data() + off, take), asio::use_awaitable);
                  off += take;
                  if (n % 3 == 0) co_await async::testing::sleep(std::chrono::milliseconds(1));
                }
                app->shutdown(tcp::socket::shutdown_send);
              },
              [left](std::exception_ptr) { --*left; });
          asio::co_spawn(
              ex,
              [local, &st]() -> asio::awaitable<void> {
                for (bool emptied = false;;) {
                  auto [ec, chunk] = co_await read_socket_chunk(*local, kMax, emptied);
                  if (ec) {
                    st.end = ec;
                    co_return;
                  }
                  st.oversized |= chunk.size() > kMax;
                  emptied = chunk.size() < kMax;
                  st.received.insert(st.received.end(), chunk.begin(), chunk.end());
                }
              },
              [left](std::exception_ptr) { --*left; });
        }
        for (int i = 0; i < 2000 && *left > 0; ++i) co_await async::testing::sleep(std::chrono::milliseconds(5));
        EXPECT_EQ(*left, 0) << "streams still running";
      },
      4);
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    const Stream& st = streams[static_cast<size_t>(i)];
    EXPECT_EQ(st.end, asio::error::eof);
    EXPECT_FALSE(st.oversized);
    EXPECT_EQ(st.received.size(), st.sent.size());
    EXPECT_TRUE(st.received == st.sent);
  }
}

}  // namespace
}  // namespace kavlo::net
