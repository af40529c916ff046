#pragma once
// watch_flag(): a boolean broadcast from one sender to any number of receivers.
//
// The sender stores true with set(); releasing the sender closes the flag.
// Each receiver remembers the last store it has seen, so changed() reports
// every store once, and reports the close once nothing new is left to see.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/async/wait_list.hpp"

namespace kavlo::async {

namespace detail {
struct FlagState : Lockable {
  bool value = false;
  uint64_t version = 0;
  bool closed = false;
  size_t receivers = 0;
  WaitList waiters;

  // take_all moves every waiter out (mu held); the caller completes them once
  // mu is released: completing one can destroy its frame at once (a runtime
  // shutting down), and that frame may reach for mu.
  Waiters take_all() {
    Waiters out;
    while (!waiters.empty()) out.push_back(waiters.pop_front());
    return out;
  }
};
}  // namespace detail

class FlagReceiver;

// FlagSender is the one sending side; dropping it closes the flag.
class FlagSender {
 public:
  FlagSender() = default;
  FlagSender(FlagSender&& o) noexcept : st_(std::move(o.st_)) {}
  FlagSender& operator=(FlagSender&& o) noexcept {
    if (this != &o) { close(); st_ = std::move(o.st_); }
    return *this;
  }
  FlagSender(const FlagSender&) = delete;
  FlagSender& operator=(const FlagSender&) = delete;
  ~FlagSender() { close(); }

  // set stores true and wakes every waiting receiver; with no receiver left it does nothing.
  void set() {
    if (!st_) return;
    detail::Waiters woken;
    {
      std::lock_guard g(st_->mu);
      if (st_->receivers == 0) return;
      st_->value = true;
      ++st_->version;
      woken = st_->take_all();
    }
    for (auto& w : woken) detail::complete(std::move(w), {});
  }

  // close marks the flag closed and wakes every receiver (also done on drop).
  void close() {
    if (!st_) return;
    detail::Waiters woken;
    {
      std::lock_guard g(st_->mu);
      st_->closed = true;
      woken = st_->take_all();
    }
    for (auto& w : woken) detail::complete(std::move(w), {});
    st_.reset();
  }

 private:
  friend std::pair<FlagSender, FlagReceiver> watch_flag();
  explicit FlagSender(std::shared_ptr<detail::FlagState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::FlagState> st_;
};

// FlagReceiver is one receiving side; a copy starts with the same seen store.
class FlagReceiver {
 public:
  FlagReceiver() = default;
  FlagReceiver(const FlagReceiver& o) : st_(o.st_), seen_(o.seen_) { retain(); }
  FlagReceiver(FlagReceiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
  FlagReceiver& operator=(FlagReceiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~FlagReceiver() { release(); }

  // is_set reads the current value without waiting.
  bool is_set() const {
    if (!st_) return false;
    std::lock_guard g(st_->mu);
    return st_->value;
  }

  // changed waits for a store this receiver has not seen yet (true, and the
  // store counts as seen) or for the close (false). A cancelled wait gives false.
  asio::awaitable<bool> changed() {
    if (!st_) co_return false;
    auto st = st_;
    uint64_t seen = seen_;
    co_await detail::wait(st, &detail::FlagState::waiters, [&] { return st->version != seen || st->closed; });
    std::lock_guard g(st->mu);
    if (st->version == seen_) co_return false;
    seen_ = st->version;
    co_return true;
  }

 private:
  friend std::pair<FlagSender, FlagReceiver> watch_flag();
  explicit FlagReceiver(std::shared_ptr<detail::FlagState> st) : st_(std::move(st)) { retain(); }

  void retain() {
    if (!st_) return;
    std::lock_guard g(st_->mu);
    ++st_->receivers;
  }
  void release() {
    if (!st_) return;
    {
      std::lock_guard g(st_->mu);
      --st_->receivers;
    }
    st_.reset();
  }

  std::shared_ptr<detail::FlagState> st_;
  uint64_t seen_ = 0;
};

// watch_flag creates a flag holding false.
inline std::pair<FlagSender, FlagReceiver> watch_flag() {
  auto st = std::make_shared<detail::FlagState>();
  return {FlagSender(st), FlagReceiver(st)};
}

}  // namespace kavlo::async
