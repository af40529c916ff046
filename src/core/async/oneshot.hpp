#pragma once
// oneshot<T>(): one value from one task to another.
// The receiver's wait() yields the value, or nullopt when the sender was
// dropped without sending; send() fails when the receiver is gone.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/async/wait_list.hpp"

namespace kavlo::async {

namespace detail {
template <class T>
struct OneShotState : Lockable {
  std::optional<T> value;
  bool sender_done = false;  // sent or dropped
  bool receiver_gone = false;
  bool interrupted = false;  // an Interrupt that the next wait() takes
  WaitList waiters;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) { finish(std::nullopt); st_ = std::move(o.st_); }
    return *this;
  }
  ~OneShotSender() { finish(std::nullopt); }

  // send delivers `v`; false when the receiver is gone or a value was already sent.
  bool send(T v) { return finish(std::move(v)); }
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard g(st_->mu);
    return st_->receiver_gone;
  }

 private:
  bool finish(std::optional<T> v) {
    if (!st_) return false;
    bool ok = false;
    detail::Waiters woken;  // completed after unlocking: see Sender::send
    {
      std::lock_guard g(st_->mu);
      if (!st_->sender_done) {
        st_->sender_done = true;
        if (v && !st_->receiver_gone) {
          st_->value = std::move(v);
          ok = true;
        }
        while (!st_->waiters.empty()) woken.push_back(st_->waiters.pop_front());
      }
    }
    for (auto& w : woken) detail::complete(std::move(w), {});
    st_.reset();
    return ok;
  }
  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) { drop(); st_ = std::move(o.st_); }
    return *this;
  }
  ~OneShotReceiver() { drop(); }

  // wait yields the value once sent, nullopt when the sender is gone without
  // one or the wait was cancelled. The value is taken: a second wait yields nullopt.
  asio::awaitable<std::optional<T>> wait() {
    if (!st_) co_return std::nullopt;
    auto st = st_;
    const auto ready = [&] { return st->sender_done || st->interrupted; };
    bool now = false;
    {
      std::lock_guard g(st->mu);
      now = ready();  // an answer already there is taken without a trip through the scheduler
    }
    if (!now) co_await detail::wait(st, &detail::OneShotState<T>::waiters, ready);
    std::lock_guard g(st->mu);
    st->interrupted = false;
    std::optional<T> out = std::move(st->value);
    st->value.reset();
    co_return out;
  }

  // Interrupt ends the wait() in progress, or the next one when none is (a
  // timer on another thread may fire before the wait begins); that wait then
  // yields what has arrived (nullopt when nothing has). It may outlive the
  // receiver: a timer that fires late finds nothing to end.
  class Interrupt {
   public:
    void operator()() const {
      auto st = st_.lock();
      if (!st) return;
      detail::Waiters ended;
      {
        std::lock_guard g(st->mu);
        st->interrupted = true;
        while (!st->waiters.empty()) ended.push_back(st->waiters.pop_front());
      }
      for (auto& w : ended) detail::complete(std::move(w), asio::error::operation_aborted);
    }

   private:
    friend class OneShotReceiver;
    explicit Interrupt(std::weak_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
    std::weak_ptr<detail::OneShotState<T>> st_;
  };
  Interrupt interrupter() const { return Interrupt(st_); }

  // try_take yields the value if it has arrived.
  std::optional<T> try_take() {
    if (!st_) return std::nullopt;
    std::lock_guard g(st_->mu);
    std::optional<T> out = std::move(st_->value);
    st_->value.reset();
    return out;
  }

 private:
  void drop() {
    if (!st_) return;
    std::lock_guard g(st_->mu);
    st_->receiver_gone = true;
    st_->value.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

}  // namespace kavlo::async
