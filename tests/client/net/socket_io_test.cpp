// finish_connection against a real client socket: it ends as soon as the
// client ends, and never waits past its limit however the client behaves.

#include <chrono>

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

}  // namespace
}  // namespace kavlo::net
