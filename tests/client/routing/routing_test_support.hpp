#pragma once
// Shared by the routing tests: a thread-safe capture of log lines and a
// runner for coroutines on a real multi-threaded pool.

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/log.hpp"

namespace kavlo::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// LogCapture collects the message part ("LEVEL target: text") of every line
// written while it lives.
class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Debug) {
    std::lock_guard g(mu());
    lines() = {};
    log::configure(level, false);
    log::set_sink([](std::string_view line) {
      // Drop the timestamp: "<time> <level> <target>: <text>\n".
      auto sp = line.find(' ');
      std::string rest(line.substr(sp == std::string_view::npos ? 0 : sp + 1));
      while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
      if (!rest.empty() && rest.back() == '\n') rest.pop_back();
      std::lock_guard g(mu());
      lines().push_back(std::move(rest));
    });
  }
  ~LogCapture() {
    log::set_sink(nullptr);
    log::configure(log::Level::Info, false);
  }
  std::vector<std::string> all() const {
    std::lock_guard g(mu());
    return lines();
  }
  // with_target: the texts of the lines of `target`, e.g. "kavlo::split_tunnel".
  std::vector<std::string> with_target(std::string_view target) const {
    std::vector<std::string> out;
    const std::string key = std::string(target) + ": ";
    for (auto& l : all()) {
      auto at = l.find(key);
      if (at != std::string::npos) out.push_back(l.substr(0, at) + l.substr(at + key.size()));
    }
    return out;
  }
  bool has(std::string_view exact) const {
    for (auto& l : all()) {
      if (l == exact) return true;
    }
    return false;
  }
  size_t count_containing(std::string_view part) const {
    size_t n = 0;
    for (auto& l : all()) n += l.find(part) != std::string::npos;
    return n;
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
};

// run drives `task` on `pool` until it finishes and returns its result; a
// hang fails the test after `limit`.
template <class T>
T run_on(asio::thread_pool& pool, asio::awaitable<T> task, std::chrono::milliseconds limit = 20000ms) {
  std::atomic<bool> done{false};
  std::exception_ptr err;
  std::optional<T> result;
  asio::co_spawn(pool, std::move(task), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) result.emplace(std::move(v));
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  if (!done) throw std::runtime_error("coroutine hung");
  if (err) std::rethrow_exception(err);
  return std::move(*result);
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace kavlo::testing
