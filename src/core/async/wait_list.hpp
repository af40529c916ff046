#pragma once
// WaitList: the suspended operations of one async primitive, in arrival order.
// Every list is guarded by its owner's std::mutex; handlers are completed
// through their own executor, after the owner's lock is released, so a waker
// never runs a waiter's code while it holds that lock.
//
// A suspended coroutine usually holds the primitive's state, which holds the
// coroutine: nothing but a waker would ever free it. So every waiter is also
// listed with its event loop (ParkedWaiters), which destroys the waiters
// still suspended when the loop shuts down, as Asio does with its own
// pending operations.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kavlo::async {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

// WaitHandler owns one type-erased completion handler (move-only). A small
// handler (a coroutine's is a pointer) is kept inside it: a wait allocates
// nothing for its handler.
class WaitHandler {
 public:
  WaitHandler() = default;
  template <class H>
  explicit WaitHandler(H&& h) {
    using T = std::decay_t<H>;
    if constexpr (kFitsInside<T>) {
      new (&store_.inside) T(std::forward<H>(h));
      ops_ = &kInsideOps<T>;
    } else {
      store_.outside = new T(std::forward<H>(h));
      ops_ = &kOutsideOps<T>;
    }
  }
  WaitHandler(WaitHandler&& o) noexcept : ops_(std::exchange(o.ops_, nullptr)) {
    if (ops_) ops_->move(o.store_, store_);
  }
  WaitHandler& operator=(WaitHandler&& o) noexcept {
    // `o` may live inside the handler this one drops: take it first.
    WaitHandler taken(std::move(o));
    reset();
    ops_ = std::exchange(taken.ops_, nullptr);
    if (ops_) ops_->move(taken.store_, store_);
    return *this;
  }
  WaitHandler(const WaitHandler&) = delete;
  WaitHandler& operator=(const WaitHandler&) = delete;
  ~WaitHandler() { reset(); }

  // The handler leaves this object before it runs: running it may end
  // whatever holds this one.
  void operator()(error_code ec) && { std::exchange(ops_, nullptr)->run(store_, ec); }

 private:
  union Store {
    alignas(std::max_align_t) unsigned char inside[32];
    void* outside;
  };
  struct Ops {
    void (*move)(Store& from, Store& to) noexcept;
    void (*destroy)(Store& s) noexcept;
    void (*run)(Store& s, error_code ec);
  };
  template <class T>
  static constexpr bool kFitsInside = sizeof(T) <= sizeof(Store::inside) &&
                                      alignof(T) <= alignof(std::max_align_t) &&
                                      std::is_nothrow_move_constructible_v<T>;
  template <class T>
  static T& inside(Store& s) {
    return *std::launder(reinterpret_cast<T*>(&s.inside));
  }
  template <class T>
  static constexpr Ops kInsideOps{
      [](Store& from, Store& to) noexcept {
        new (&to.inside) T(std::move(inside<T>(from)));
        inside<T>(from).~T();
      },
      [](Store& s) noexcept { inside<T>(s).~T(); },
      [](Store& s, error_code ec) {
        T h(std::move(inside<T>(s)));
        inside<T>(s).~T();
        std::move(h)(ec);
      }};
  template <class T>
  static constexpr Ops kOutsideOps{
      [](Store& from, Store& to) noexcept { to.outside = from.outside; },
      [](Store& s) noexcept { delete static_cast<T*>(s.outside); },
      [](Store& s, error_code ec) {
        std::unique_ptr<T> p(static_cast<T*>(s.outside));
        T h(std::move(*p));
        p.reset();
        std::move(h)(ec);
      }};
  void reset() noexcept {
    if (ops_) std::exchange(ops_, nullptr)->destroy(store_);
  }

  const Ops* ops_ = nullptr;
  Store store_;
};

class ParkedWaiters;
class WaitList;

// Waiter is one suspended operation; `data` points into its coroutine frame.
struct Waiter {
  uint64_t id = 0;
  WaitHandler handler;
  asio::any_io_executor work;  // keeps the handler's executor running while suspended
  void* data = nullptr;
  ParkedWaiters* parked = nullptr;  // its event loop's list, while it is in a WaitList
  uint64_t parked_key = 0;
  bool in_place = false;  // run inside its waker's call where it can (see complete)
};

// Waiters is a batch of waiters taken off a list to be completed outside its
// lock. Most batches are empty: a vector costs nothing until it is used,
// where a deque allocates as it is made.
using Waiters = std::vector<Waiter>;

// ParkedWaiters lists the waiters of one event loop (execution context)
// that are in a WaitList. When the loop shuts down, those still there are
// taken out and destroyed with their coroutines, which breaks the cycle of a
// coroutine holding the state that holds it. A list's lock is taken before
// this one, never after.
class ParkedWaiters : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ParkedWaiters(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  ~ParkedWaiters() override { shutdown(); }

  // park lists `w`, the waiter `list` holds, with its executor's loop; `mu`
  // is the list's lock (held by the caller) and `owner` keeps the list alive.
  static void park(Waiter& w, std::weak_ptr<void> owner, std::mutex* mu, WaitList* list);
  // unpark takes `w` off its loop's list; the caller holds the WaitList's lock.
  static void unpark(Waiter& w) {
    if (w.parked) std::exchange(w.parked, nullptr)->remove(w.parked_key);
  }
  size_t size();

 private:
  struct Entry {
    std::weak_ptr<void> owner;
    std::mutex* mu = nullptr;  // null while the slot is free
    WaitList* list = nullptr;
    uint64_t id = 0;
    uint32_t use = 0;  // counts the slot's waiters, so a stale key matches nothing
  };
  void shutdown() override;
  void remove(uint64_t key);
  void free_slot(uint32_t slot);  // under mu_

  std::mutex mu_;
  // A waiter's key is its slot and the slot's use count. Freed slots are
  // taken again, so parking allocates nothing once the loop has seen its
  // busiest moment.
  std::vector<Entry> slots_;
  std::vector<uint32_t> free_;
  size_t live() const { return slots_.size() - free_.size(); }  // under mu_
};

class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList() {
    for (auto& w : q_) ParkedWaiters::unpark(w);
  }

  bool empty() const { return q_.empty(); }
  size_t size() const { return q_.size(); }
  uint64_t push(Waiter w) {
    w.id = ++next_id_;
    q_.push_back(std::move(w));
    return next_id_;
  }
  Waiter& back() { return q_.back(); }
  Waiter& front() { return q_.front(); }
  Waiter pop_front() {
    Waiter w = std::move(q_.front());
    q_.erase(q_.begin());
    ParkedWaiters::unpark(w);
    return w;
  }
  // take_if moves every waiter for which `pred` holds to `out`, in order.
  template <class Pred, class Out>
  void take_if(Pred pred, Out& out) {
    for (auto it = q_.begin(); it != q_.end();) {
      if (pred(*it)) {
        ParkedWaiters::unpark(*it);
        out.push_back(std::move(*it));
        it = q_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // take removes the waiter `id` when it is still waiting.
  bool take(uint64_t id, Waiter& out) {
    for (auto it = q_.begin(); it != q_.end(); ++it) {
      if (it->id == id) {
        ParkedWaiters::unpark(*it);
        out = std::move(*it);
        q_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  // Arrival order. Lists are short (mostly one waiter or none), so a vector
  // beats a deque, which allocates even when empty.
  std::vector<Waiter> q_;
  uint64_t next_id_ = 0;
};

// complete resumes a waiter on its own executor. Woken from a chain of
// resumptions running on its own loop, it runs in that chain, after the
// others already in it. A waiter `in_place` on a strand that is idle, woken
// without an error on the thread of the strand's loop from outside the
// strand, runs at once, before complete returns: its waker must hold no lock
// the waiter takes.
void complete(Waiter w, error_code ec);
// complete_later resumes a waiter behind everything already queued on its
// executor: a wait that had nothing to wait for still gives the others on
// its thread their turn.
void complete_later(Waiter w, error_code ec);

// tracked is `ex` counting as work on its loop while a waiter holds it.
asio::any_io_executor tracked(const asio::any_io_executor& ex);

// Lockable is what wait() needs of a primitive's shared state.
struct Lockable {
  std::mutex mu;
};

// wait suspends the calling coroutine on `list` unless `ready()` (called with
// `st->mu` held) is already true; it yields a tuple of the error code. `data`
// is stored with the waiter. The wait completes with operation_aborted when
// the caller's cancellation slot fires before a waker took the waiter;
// `cancellable` false ignores cancellation; `in_place` is the waiter's (see
// complete). It is the operation itself, not a coroutine around it: a
// waiting task holds no frame of it.
template <class State, class Ready>
auto wait(std::shared_ptr<State> st, WaitList State::*list, Ready ready, void* data = nullptr,
          bool cancellable = true, bool in_place = false) {
  auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(error_code)>(
      [st = std::move(st), list, ready = std::move(ready), data, cancellable, in_place](auto handler) mutable {
        std::unique_lock lk(st->mu);
        Waiter w;
        w.work = tracked(asio::get_associated_executor(handler));
        w.in_place = in_place;
        if (ready()) {
          lk.unlock();
          w.handler = WaitHandler(std::move(handler));
          complete_later(std::move(w), {});
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        w.handler = WaitHandler(std::move(handler));
        w.data = data;
        uint64_t id = ((*st).*list).push(std::move(w));
        ParkedWaiters::park(((*st).*list).back(), st, &st->mu, &((*st).*list));
        if (cancellable && slot.is_connected()) {
          std::weak_ptr<State> weak = st;
          slot.assign([weak, list, id](asio::cancellation_type) {
            auto s = weak.lock();
            if (!s) return;
            Waiter out;
            {
              std::lock_guard g(s->mu);
              if (!((*s).*list).take(id, out)) return;  // already woken: the result stands
            }
            complete(std::move(out), asio::error::operation_aborted);
          });
        }
      },
      token);
}

}  // namespace detail
}  // namespace kavlo::async
