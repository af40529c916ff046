#pragma once
// IdleWatch ends a receive loop's wait once nothing has arrived for a limit.
// One timer serves the loop's whole life instead of a timed race per wait,
// so an arrival costs a clock read, not a timer, two tasks and a cancellation.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace kavlo::async {

class IdleWatch {
 public:
  // `interrupt` ends the wait in progress, if there is one, and says whether
  // there was. It runs on `ex`, which must be the loop's own serial executor
  // (a strand, or a loop run by one thread): the watch shares the loop's
  // state without a lock.
  IdleWatch(boost::asio::any_io_executor ex, std::chrono::milliseconds limit, std::function<bool()> interrupt);
  ~IdleWatch();
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;

  // saw_activity restarts the count: something arrived.
  void saw_activity();
  // fired: the watch ended a wait because nothing arrived within the limit.
  bool fired() const;

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& st, std::chrono::steady_clock::time_point at);
  std::shared_ptr<State> st_;
};

}  // namespace kavlo::async
