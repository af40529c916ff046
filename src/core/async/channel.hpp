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
//
// Items of some types weigh bytes (ChannelWeight: Bytes weighs its size), so
// a queue of messages from a few bytes to 64 KiB can be bounded by what it
// holds rather than by how many: bytes() is the weight queued, readable at
// both ends, wait_bytes_below() holds a producer back and push_within() can
// refuse to pass a weight.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/async/wait_list.hpp"
#include "core/bytes.hpp"

namespace kavlo::async {

// ChannelWeight<T>::of is what one queued item weighs; a type given no
// weight of its own weighs nothing.
template <class T>
struct ChannelWeight {
  static size_t of(const T&) { return 0; }
};
template <>
struct ChannelWeight<Bytes> {
  static size_t of(const Bytes& b) { return b.size(); }
};

namespace detail {
template <class T>
struct ChannelState;
}

// ByteTally adds up the weight queued in every channel made with it, for as
// long as each channel has a sender: what its producers may still add to.
// Items leave it when the receiver takes them or drops them; a channel's last
// sender going takes what the channel still holds out of it.
class ByteTally {
 public:
  size_t bytes() const { return n_.load(std::memory_order_relaxed); }

 private:
  template <class T>
  friend struct detail::ChannelState;
  void add(size_t n) { n_.fetch_add(n, std::memory_order_relaxed); }
  void sub(size_t n) { n_.fetch_sub(n, std::memory_order_relaxed); }
  std::atomic<size_t> n_{0};
};

namespace detail {

inline constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

// RoomLimit is what a wait_below() or wait_bytes_below() waiter waits for:
// fewer items than `items` and less weight than `bytes`.
struct RoomLimit {
  size_t items = kNoLimit;
  size_t bytes = kNoLimit;
};

// ItemQueue is a channel's queue: a ring that grows by doubling. An empty
// one holds no memory (a deque allocates as it is made), and a channel that
// only ever holds a few items keeps a few slots: a proxied connection holds
// several channels for as long as it lives.
template <class T>
class ItemQueue {
 public:
  ItemQueue() = default;
  ItemQueue(ItemQueue&& o) noexcept
      : slots_(std::move(o.slots_)), head_(std::exchange(o.head_, 0)), size_(std::exchange(o.size_, 0)) {}
  ItemQueue& operator=(ItemQueue&& o) noexcept {
    slots_ = std::move(o.slots_);
    head_ = std::exchange(o.head_, 0);
    size_ = std::exchange(o.size_, 0);
    return *this;
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& front() { return *slots_[head_]; }
  void push_back(T v) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) % slots_.size()].emplace(std::move(v));
    ++size_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(slots_.empty() ? 4 : slots_.size() * 2);
    for (size_t i = 0; i < size_; ++i) bigger[i].emplace(std::move(*slots_[(head_ + i) % slots_.size()]));
    slots_ = std::move(bigger);
    head_ = 0;
  }
  std::vector<std::optional<T>> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

template <class T>
struct ChannelState : Lockable {
  ChannelState(size_t cap, std::shared_ptr<ByteTally> t) : capacity(cap), tally(std::move(t)) {}
  ItemQueue<T> items;
  size_t capacity;          // 0: unbounded
  size_t bytes = 0;         // the weight of `items`
  std::shared_ptr<ByteTally> tally;  // counts `bytes` too while there are senders
  size_t senders = 1;
  bool rx_closed = false;   // the receiver refuses new items (dropped or close())
  bool in_place = false;    // the receiver is woken in its sender's call where it can
  WaitList recv_waiters;    // at most the one receiver
  WaitList send_waiters;    // bounded: senders waiting for room, oldest first; data = std::optional<T>*
  WaitList room_waiters;    // wait_below(), wait_bytes_below(): data = const RoomLimit*

  bool full() const { return capacity != 0 && items.size() >= capacity; }
  bool finished() const { return items.empty() && (senders == 0 || rx_closed); }
  bool has_room(const RoomLimit& r) const { return rx_closed || (items.size() < r.items && bytes < r.bytes); }

  // push and pop keep the weights (mu held).
  void push(T v) {
    const size_t w = ChannelWeight<T>::of(v);
    items.push_back(std::move(v));
    bytes += w;
    if (tally) tally->add(w);
  }
  T pop() {
    const size_t w = ChannelWeight<T>::of(items.front());
    T v = std::move(items.front());
    items.pop_front();
    bytes -= w;
    if (tally) tally->sub(w);
    return v;
  }
  // take_all empties the queue (mu held); the items are destroyed by the caller, outside the lock.
  ItemQueue<T> take_all() {
    if (tally) tally->sub(bytes);
    bytes = 0;
    return std::exchange(items, {});
  }
  // untally takes the channel out of its tally (mu held): its last sender is gone.
  void untally() {
    if (!tally) return;
    tally->sub(bytes);
    tally.reset();
  }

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
    push(std::move(**slot));
    slot->reset();
    return true;
  }
  // take_room_waiters moves the room waiters whose limit now holds into `out` (mu held).
  void take_room_waiters(Waiters& out) {
    if (room_waiters.empty()) return;
    room_waiters.take_if([&](const Waiter& w) { return has_room(*static_cast<const RoomLimit*>(w.data)); }, out);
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
      st_->push(std::move(v));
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
      st->push(std::move(*slot));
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

  // queued is how many items wait for the receiver now.
  size_t queued() const {
    if (!st_) return 0;
    std::lock_guard g(st_->mu);
    return st_->items.size();
  }

  // push_within queues `v` without waiting while fewer than `limit` items are
  // queued and the weight queued stays within `byte_limit` with it, past a
  // bounded channel's capacity if need be. Full and Closed drop `v`.
  PushStatus push_within(T v, size_t limit, size_t byte_limit = detail::kNoLimit) const {
    if (!st_) return PushStatus::Closed;
    detail::Waiter w;
    bool wake = false;
    {
      std::lock_guard g(st_->mu);
      if (st_->rx_closed) return PushStatus::Closed;
      if (st_->items.size() >= limit || sum_exceeds(st_->bytes, ChannelWeight<T>::of(v), byte_limit))
        return PushStatus::Full;
      st_->push(std::move(v));
      wake = st_->take_recv_waiter(w);
    }
    if (wake) detail::complete(std::move(w), {});
    return PushStatus::Sent;
  }

  // discard_queued drops what is queued and not yet received, for a producer
  // that ends its stream as failed: its reader is owed none of it. Senders
  // waiting for room then queue in turn, as when the receiver takes items.
  void discard_queued() const {
    if (!st_) return;
    detail::ItemQueue<T> dropped;  // destroyed outside the lock
    detail::Waiters woken;
    detail::Waiter receiver;
    bool wake_receiver = false;
    {
      std::lock_guard g(st_->mu);
      dropped = st_->take_all();
      for (detail::Waiter w; st_->admit_sender(w);) woken.push_back(std::move(w));
      if (!st_->items.empty()) wake_receiver = st_->take_recv_waiter(receiver);
      st_->take_room_waiters(woken);
    }
    if (wake_receiver) detail::complete(std::move(receiver), {});
    for (auto& w : woken) detail::complete(std::move(w), {});
  }

  // wait_below returns at once while fewer than `high` items are queued;
  // otherwise it waits until fewer than `low` are (or the receiver is gone),
  // so a producer wakes once per batch rather than once per item. It reserves
  // nothing: racing producers may overshoot by one each. With nothing queued
  // it returns without suspending; with items queued and room it still goes
  // once round the scheduler, so a producer that reads its input in place (a
  // relay's uplink) lets the consumer take each item before it reads on,
  // rather than queueing a run of them.
  asio::awaitable<void> wait_below(size_t high, size_t low) const {
    if (!st_) co_return;
    {
      std::lock_guard g(st_->mu);
      if (st_->items.empty() && st_->has_room({.items = high})) co_return;
    }
    co_await wait_for_room({.items = high}, {.items = low});
  }
  asio::awaitable<void> wait_below(size_t limit) const { co_await wait_below(limit, limit); }

  // wait_bytes_below is wait_below for the weight queued: at once while it is
  // under `high`, else once it is under `low` (or the receiver is gone).
  // With room it returns without suspending: loops that check it for every
  // message keep their turns as they were, instead of one more trip through
  // the scheduler each.
  asio::awaitable<void> wait_bytes_below(size_t high, size_t low) const {
    if (!st_) co_return;
    {
      std::lock_guard g(st_->mu);
      if (st_->has_room({.bytes = high})) co_return;
    }
    co_await wait_for_room({.bytes = high}, {.bytes = low});
  }

  // bytes is the weight queued now.
  size_t bytes() const {
    if (!st_) return 0;
    std::lock_guard g(st_->mu);
    return st_->bytes;
  }

  // is_closed: the receiver is gone or closed, so every send fails.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard g(st_->mu);
    return st_->rx_closed;
  }

 private:
  friend class Receiver<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t, std::shared_ptr<ByteTally>);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  void retain() {
    if (!st_) return;
    std::lock_guard g(st_->mu);
    ++st_->senders;
  }
  asio::awaitable<void> wait_for_room(detail::RoomLimit ready, detail::RoomLimit wake) const {
    if (!st_) co_return;
    auto st = st_;
    co_await detail::wait(
        st, &detail::ChannelState<T>::room_waiters, [&] { return st->has_room(ready); }, &wake);
  }

  void release() {
    if (!st_) return;
    detail::Waiter w;
    bool wake = false;
    {
      std::lock_guard g(st_->mu);
      if (--st_->senders == 0) {
        st_->untally();
        wake = st_->take_recv_waiter(w);
      }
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
      auto [ec] = co_await wait_ready();
      if (ec) co_return std::nullopt;
    }
  }

  // wait_ready waits until an item is queued or the channel is finished,
  // and takes nothing: try_recv then finds the item, unless a producer's
  // discard_queued came first (finished() tells the end apart). It is the
  // wait itself, not a coroutine around it: a task parked on a quiet
  // channel holds no frame of it. It yields a tuple of the error code,
  // operation_aborted when cancelled or interrupted. A moved-from receiver
  // waits on a channel that is already finished.
  auto wait_ready() {
    auto st = st_ ? st_ : finished_state();
    auto* s = st.get();
    const bool in_place = s->in_place;  // only this receiver sets it
    return detail::wait(std::move(st), &detail::ChannelState<T>::recv_waiters,
                        [s] { return !s->items.empty() || s->finished(); }, nullptr, true, in_place);
  }

  // wake_in_place(true): from the next wait on, a task on a strand that
  // waits here for an item runs at once inside the send that queues it, when
  // that send runs on the thread of the strand's loop, outside the strand,
  // and the strand is idle; a send from anywhere else wakes it as before. The
  // item leaves without a turn of the loop. The channel's end (its last
  // sender gone) wakes it the same way; an interrupt or a cancellation never
  // does. Every sender must then hold no lock the task takes, and expect the
  // task to have run when its send returns.
  void wake_in_place(bool on) {
    if (st_) st_->in_place = on;
  }

  // finished: nothing is queued and nothing more will be (true on a moved-from receiver).
  bool finished() const {
    if (!st_) return true;
    std::lock_guard g(st_->mu);
    return st_->finished();
  }

  // try_recv takes the next item if one is queued.
  std::optional<T> try_recv() {
    if (!st_) return std::nullopt;
    std::optional<T> out;
    detail::Waiter w;
    bool wake = false;
    detail::Waiters room;
    {
      std::lock_guard g(st_->mu);
      if (st_->items.empty()) return std::nullopt;
      out.emplace(st_->pop());
      wake = st_->admit_sender(w);
      st_->take_room_waiters(room);
    }
    if (wake) detail::complete(std::move(w), {});
    for (auto& r : room) detail::complete(std::move(r), {});
    return out;
  }

  // interrupt_recv ends the recv() waiting now, which yields nullopt as if
  // cancelled; false when none waits. Queued items stay for the next recv().
  bool interrupt_recv() {
    if (!st_) return false;
    detail::Waiter w;
    {
      std::lock_guard g(st_->mu);
      if (st_->recv_waiters.empty()) return false;
      w = st_->recv_waiters.pop_front();
    }
    detail::complete(std::move(w), asio::error::operation_aborted);
    return true;
  }

  // close refuses new items; those already queued can still be received.
  void close() {
    if (!st_) return;
    detail::Waiters refused;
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

  // bytes is the weight queued now.
  size_t bytes() const {
    if (!st_) return 0;
    std::lock_guard g(st_->mu);
    return st_->bytes;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t, std::shared_ptr<ByteTally>);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  static std::shared_ptr<detail::ChannelState<T>> finished_state() {
    auto st = std::make_shared<detail::ChannelState<T>>(0, nullptr);
    st->senders = 0;
    return st;
  }

  void drop() {
    if (!st_) return;
    close();
    detail::ItemQueue<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard g(st_->mu);
      dropped = st_->take_all();
    }
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

// BurstWake keeps a receiver that takes what is queued in batches (a
// connection's writer) woken in place while it is idle, and by a turn of its
// loop in a burst, so that what the burst queues meanwhile joins the batch.
// Idle: its last wait lasted at least kIdleGap and found one item alone. A
// wait that ended behind a busy loop also looks long: several items found
// mean a burst, whatever the wait.
template <class T>
class BurstWake {
 public:
  static constexpr std::chrono::microseconds kIdleGap{100};
  explicit BurstWake(Receiver<T>& rx) : rx_(rx) { rx_.wake_in_place(true); }  // nothing yet: idle
  // waiting: before each wait for a batch's first item.
  void waiting() { asked_ = std::chrono::steady_clock::now(); }
  // took: once the batch is gathered, with the items it holds.
  void took(size_t items) {
    rx_.wake_in_place(items == 1 && std::chrono::steady_clock::now() - asked_ >= kIdleGap);
  }

 private:
  Receiver<T>& rx_;
  std::chrono::steady_clock::time_point asked_{};
};

// make_channel: `capacity` 0 is unbounded; the weight queued also counts in `tally` when given.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity, std::shared_ptr<ByteTally> tally) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity, std::move(tally));
  return {Sender<T>(st), Receiver<T>(st)};
}

// unbounded_channel: send never waits and never fails while the receiver lives.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel(std::shared_ptr<ByteTally> tally = {}) {
  return make_channel<T>(0, std::move(tally));
}

// bounded_channel: at most `capacity` (> 0) items queued; send waits for room.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity, std::shared_ptr<ByteTally> tally = {}) {
  return make_channel<T>(capacity == 0 ? 1 : capacity, std::move(tally));
}

}  // namespace kavlo::async
