#pragma once
// A test server on loopback that the client trusts, and a way to run client coroutines.

#include <stdlib.h>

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
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "client/tunnel/websocket.hpp"
#include "core/log.hpp"
#include "test_server.hpp"
#include "tls_identity.hpp"

namespace kavlo::tunnel {
// PrintTo shows a WsMessage in test failures.
inline void PrintTo(const WsMessage& m, std::ostream* os) { *os << m.debug(); }
}  // namespace kavlo::tunnel

namespace kavlo::tunnel::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// TempDir is a fresh directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavlo-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// trust makes `cert` the client's only trusted certificate.
inline void trust(const std::filesystem::path& cert, const std::filesystem::path& empty_dir) {
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  ::setenv("SSL_CERT_DIR", empty_dir.c_str(), 1);
}

// run_client drives one client coroutine on a fresh io_context of two threads
// (or `threads`); whatever it leaves running is stopped when it returns.
template <class F>
auto run_client(F fn, std::chrono::seconds limit = 10s, int threads = 2) {
  using R = typename decltype(fn())::value_type;
  asio::io_context ioc;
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
  if (!finished) throw std::runtime_error("client coroutine did not finish in time");
  fut.get();
  return std::move(*result);
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// LogCapture collects the log lines written while it lives (at every level).
class LogCapture {
 public:
  LogCapture() {
    lines().clear();
    log::configure(log::Level::Trace, false);
    log::set_sink(&LogCapture::sink);
  }
  ~LogCapture() {
    log::set_sink(nullptr);
    log::configure(log::Level::Info, false);
  }
  // messages lists "LEVEL target: text" of each line, timestamps dropped.
  std::vector<std::string> messages(std::string_view target = {}) const {
    std::lock_guard g(mu());
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      size_t sp = l.find(' ');
      std::string rest = l.substr(sp + 1);
      while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
      if (!rest.empty() && rest.back() == '\n') rest.pop_back();
      if (target.empty() || rest.find(std::string(target) + ":") != std::string::npos) out.push_back(rest);
    }
    return out;
  }
  bool contains(std::string_view text) const {
    for (const auto& m : messages())
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
  void clear() {
    std::lock_guard g(mu());
    lines().clear();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void sink(std::string_view line) {
    std::lock_guard g(mu());
    lines().emplace_back(line);
  }
};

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

}  // namespace kavlo::tunnel::testing
