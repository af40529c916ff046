#pragma once
// Channels between tasks, safe across the threads of one io_context.
//
// unbounded_channel<T>(): many senders, one receiver; send never waits.
// bounded_channel<T>(n): many senders, one receiver; send waits while n items are queued.
//
// Closing never loses items: once every sender is gone (or the receiver
// called close()), recv() still yields everything queued before it reports
// the end. Dropping the receiver drops what is queued and makes every later
// send fail; senders see that through is_closed().

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "core/async/wait_list.hpp"

namespace kavlo::async {

namespace detail {

template <class T>
struct ChannelState : Lockable {
  explicit ChannelState(size_t cap) : capacity(cap) {}
  std::deque<T> items;
  size_t capacity;          // 0: unbounded
  size_t senders = 1;
  bool rx_closed = false;   // the receiver refuses new items (dropped or close())
  WaitList recv_waiters;    // at most the one receiver
  WaitList send_waiters;    // bounded: senders waiting for room, oldest first; data = std::optional<T>*
  WaitList room_waiters;    // wait_below(): data = const size_t* limit

  bool full() const { return capacity != 0 && items.size() >= capacity; }
  bool finished() const { return items.empty() && (senders == 0 || rx_closed); }

  // wake_receiver: with mu held; returns the waiter to complete after unlocking.
  bool take_recv_waiter(Waiter& out) {
    if (recv_waiters.empty()) return false;
    out = recv_waiters.pop_front();
    return true;
  }
  // admit moves the oldest waiting sender's item into the queue (mu held).
  bool admit_sender(Waiter& out) {
    if (send_waiters.empty() || full() || rx_closed) return false;
    out = send_waiters.pop_front();
    auto* slot = static_cast<std::optional<T>*>(out.data);
    items.push_back(std::move(**slot));
    slot->reset();
    return true;
  }
  // take_room_waiters moves the wait_below() waiters whose limit now holds into `out` (mu held).
  void take_room_waiters(std::deque<Waiter>& out) {
    if (room_waiters.empty()) return;
    room_waiters.take_if(
        [&](const Waiter& w) { return rx_closed || items.size() < *static_cast<const size_t*>(w.data); }, out);
  }
};

}  // namespace detail

// PushStatus is push_within()'s outcome.
enum class PushStatus { Sent, Full, Closed };

template <class T>
class Receiver;

// Sender is one sending end; copies feed the same queue.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) { retain(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) { release(); st_ = o.st_; retain(); }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) { release(); st_ = std::move(o.st_); }
    return *this;
  }
  ~Sender() { release(); }

  // try_send queues `v` without waiting; false when the receiver is gone (or, bounded, the queue is full).
  bool try_send(T v) const {
    if (!st_) return false;
    detail::Waiter w;
    bool wake = false;
    {
      std::lock_guard g(st_->mu);
      if (st_->rx_closed || st_->full() || !st_->send_waiters.empty()) return false;
      st_->items.push_back(std::move(v));
      wake = st_->take_recv_waiter(w);
    }
    if (wake) detail::complete(std::move(w), {});
    return true;
  }

  // send queues `v`, waiting for room in a bounded channel; false (and `v`
  // dropped) when the receiver is gone. Cancellation while waiting gives false too.
  asio::awaitable<bool> send(T v) {
    if (!st_) co_return false;
    if (st_->capacity == 0) co_return try_send(std::move(v));
    std::optional<T> slot(std::move(v));
    auto st = st_;
    // Queue at once when there is room and nobody waits before us; otherwise
    // wait in line: the receiver moves our item in when room frees up. The
    // receiver is woken only after the lock is released: completing a waiter
    // can destroy its frame at once (a runtime shutting down), and that frame
    // may reach for this channel's lock.
    detail::Waiter woken;
    bool wake = false;
    auto enqueue_now = [&] {
      if (st->rx_closed) return true;
      if (st->full() || !st->send_waiters.empty()) return false;
      st->items.push_back(std::move(*slot));
      slot.reset();
      wake = st->take_recv_waiter(woken);
      return true;
    };
    bool now;
    {
      std::lock_guard g(st->mu);
      now = enqueue_now();
    }
    if (!now) co_await detail::wait(st, &detail::ChannelState<T>::send_waiters, enqueue_now, &slot);
    if (wake) detail::complete(std::move(woken), {});
    // The item was taken (slot emptied) or refused (slot still full).
    co_return !slot.has_value();
  }

  // push_within queues `v` without waiting while fewer than `limit` items are
  // queued, past a bounded channel's capacity if need be. Full and Closed drop `v`.
  PushStatus push_within(T v, size_t limit) const {
    if (!st_) return PushStatus::Closed;
    detail::Waiter w;
    bool wake = false;
    {
      std::lock_guard g(st_->mu);
      if (st_->rx_closed) return PushStatus::Closed;
      if (st_->items.size() >= limit) return PushStatus::Full;
      st_->items.push_back(std::move(v));
      wake = st_->take_recv_waiter(w);
    }
    if (wake) detail::complete(std::move(w), {});
    return PushStatus::Sent;
  }

  // wait_below returns at once while fewer than `high` items are queued;
  // otherwise it waits until fewer than `low` are (or the receiver is gone),
  // so a producer wakes once per batch rather than once per item. It reserves
  // nothing: racing producers may overshoot by one each.
  asio::awaitable<void> wait_below(size_t high, size_t low) const {
    if (!st_) co_return;
    auto st = st_;
    co_await detail::wait(
        st, &detail::ChannelState<T>::room_waiters, [&] { return st->rx_closed || st->items.size() < high; },
        const_cast<size_t*>(&low));
  }
  asio::awaitable<void> wait_below(size_t limit) const { co_await wait_below(limit, limit); }

  // is_closed: the receiver is gone or closed, so every send fails.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard g(st_->mu);
    return st_->rx_closed;
  }

 private:
  friend class Receiver<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  void retain() {
    if (!st_) return;
    std::lock_guard g(st_->mu);
    ++st_->senders;
  }
  void release() {
    if (!st_) return;
    detail::Waiter w;
    bool wake = false;
    {
      std::lock_guard g(st_->mu);
      if (--st_->senders == 0) wake = st_->take_recv_waiter(w);
    }
    if (wake) detail::complete(std::move(w), {});
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

// Receiver is the single receiving end.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) { drop(); st_ = std::move(o.st_); }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // recv yields the next item, or nullopt once the channel is finished and drained.
  // Cancelled while waiting, or on a moved-from receiver, it yields nullopt as well.
  asio::awaitable<std::optional<T>> recv() {
    if (!st_) co_return std::nullopt;
    for (;;) {
      if (auto v = try_recv()) co_return v;
      {
        std::lock_guard g(st_->mu);
        if (st_->finished()) co_return std::nullopt;
      }
      auto st = st_;
      auto ec = co_await detail::wait(st, &detail::ChannelState<T>::recv_waiters,
                                      [&] { return !st->items.empty() || st->finished(); });
      if (ec) co_return std::nullopt;
    }
  }

  // try_recv takes the next item if one is queued.
  std::optional<T> try_recv() {
    if (!st_) return std::nullopt;
    std::optional<T> out;
    detail::Waiter w;
    bool wake = false;
    std::deque<detail::Waiter> room;
    {
      std::lock_guard g(st_->mu);
      if (st_->items.empty()) return std::nullopt;
      out.emplace(std::move(st_->items.front()));
      st_->items.pop_front();
      wake = st_->admit_sender(w);
      st_->take_room_waiters(room);
    }
    if (wake) detail::complete(std::move(w), {});
    for (auto& r : room) detail::complete(std::move(r), {});
    return out;
  }

  // close refuses new items; those already queued can still be received.
  void close() {
    if (!st_) return;
    std::deque<detail::Waiter> refused;
    {
      std::lock_guard g(st_->mu);
      st_->rx_closed = true;
      while (!st_->send_waiters.empty()) refused.push_back(st_->send_waiters.pop_front());
      st_->take_room_waiters(refused);
    }
    for (auto& w : refused) detail::complete(std::move(w), {});
  }

  size_t size() const {
    if (!st_) return 0;
    std::lock_guard g(st_->mu);
    return st_->items.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  void drop() {
    if (!st_) return;
    close();
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard g(st_->mu);
      dropped.swap(st_->items);
    }
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// unbounded_channel: send never waits and never fails while the receiver lives.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel<T>(0);
}

// bounded_channel: at most `capacity` (> 0) items queued; send waits for room.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
  return make_channel<T>(capacity == 0 ? 1 : capacity);
}

}  // namespace kavlo::async
