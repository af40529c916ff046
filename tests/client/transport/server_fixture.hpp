#pragma once
// A test server on loopback that the client trusts, and a way to run client coroutines.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <vector>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "client/transport/websocket.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "core/log.hpp"
#include "test_server.hpp"
#include "tls_identity.hpp"

namespace kavlo::transport {
// PrintTo shows a WsMessage in test failures.
inline void PrintTo(const WsMessage& m, std::ostream* os) { *os << m.debug(); }
}  // namespace kavlo::transport

namespace kavlo::transport::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test::TempDir;

// trust makes `cert` the client's only trusted certificate.
inline void trust(const std::filesystem::path& cert, const std::filesystem::path& empty_dir) {
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  ::setenv("SSL_CERT_DIR", empty_dir.c_str(), 1);
}

// OtherLoop is a loop on a thread of its own beside a client's, counting the
// steps it ran. Its work belongs to the client's loop (a strand made there
// runs on it), so run_client stops it with the client's and drops what it
// still holds in the order a runtime does.
class OtherLoop : public asio::io_context {
 public:
  OtherLoop() : thread_([this] {
    while (run_one()) ++ran;
  }) {}
  ~OtherLoop() { stop_and_join(); }
  void stop_and_join() {
    if (!thread_.joinable()) return;
    work_.reset();
    stop();
    thread_.join();
  }
  void drop_pending() { shutdown(); }
  std::atomic<size_t> ran{0};

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(*this);
  std::thread thread_;
};

// run_client drives one client coroutine on a fresh io_context of two threads
// (or `threads`); whatever it leaves running is stopped when it returns, with
// the `others` it used.
template <class F>
auto run_client(F fn, std::chrono::seconds limit = 10s, int threads = 2, std::vector<OtherLoop*> others = {}) {
  using R = typename decltype(fn())::value_type;
  struct Loop : asio::io_context {
    void drop_pending() { shutdown(); }
  } ioc;
  auto work = asio::make_work_guard(ioc);
  std::optional<R> result;
  std::promise<void> done;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { result.emplace(co_await fn()); },
      [&](std::exception_ptr e) {
        if (e) done.set_exception(e);
        else done.set_value();
      });
  std::vector<std::thread> runners;
  for (int i = 0; i < threads; ++i) runners.emplace_back([&] { ioc.run(); });
  auto fut = done.get_future();
  bool finished = fut.wait_for(limit) == std::future_status::ready;
  ioc.stop();
  for (auto& t : runners) t.join();
  // Every thread ends, then every loop drops its work before any is destroyed.
  for (auto* o : others) o->stop_and_join();
  ioc.drop_pending();
  for (auto* o : others) o->drop_pending();
  if (!finished) throw std::runtime_error("client coroutine did not finish in time");
  fut.get();
  return std::move(*result);
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

using test::LogCapture;

// ServerFixture starts a test server whose certificate the client trusts.
class ServerFixture : public ::testing::Test {
 protected:
  void start(test_server::Options opts = {}) {
    if (opts.state_dir.empty()) opts.state_dir = state_.path();
    auto s = test_server::TestServer::start(std::move(opts));
    ASSERT_TRUE(s) << s.error().report();
    server_ = std::move(*s);
    trust(server_->cert_file(), certs_.path());
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  TempDir state_, certs_;
  std::unique_ptr<test_server::TestServer> server_;
};

}  // namespace kavlo::transport::testing
