#pragma once
// AsyncMutex and AsyncRwLock: locks for tasks, granted strictly in arrival
// order. A released lock passes straight to the oldest waiter, so nobody
// overtakes; in AsyncRwLock a waiting writer holds back readers that come after it.
// The lock objects must outlive their guards; lock waits ignore cancellation.

#include <memory>

#include "core/async/wait_list.hpp"

namespace kavlo::async {

namespace detail {
struct MutexState : Lockable {
  bool locked = false;
  WaitList waiters;
};
struct RwState : Lockable {
  size_t readers = 0;
  bool writer = false;
  WaitList waiters;  // data: non-null for a writer
};
}  // namespace detail

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : st_(std::move(o.st_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) { unlock(); st_ = std::move(o.st_); }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return st_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::MutexState> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::MutexState> st_;
  };

  AsyncMutex();
  // lock waits for the mutex; the guard releases it. It is a coroutine of
  // its own: where the mutex is mostly free, try_lock first.
  asio::awaitable<Guard> lock();
  // try_lock takes the mutex if it is free and nobody waits.
  Guard try_lock();

 private:
  std::shared_ptr<detail::MutexState> st_;
};

class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& o) noexcept : st_(std::move(o.st_)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      if (this != &o) { unlock(); st_ = std::move(o.st_); }
      return *this;
    }
    ~ReadGuard() { unlock(); }
    void unlock();
    bool owns_lock() const { return st_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(std::shared_ptr<detail::RwState> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::RwState> st_;
  };
  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& o) noexcept : st_(std::move(o.st_)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      if (this != &o) { unlock(); st_ = std::move(o.st_); }
      return *this;
    }
    ~WriteGuard() { unlock(); }
    void unlock();
    bool owns_lock() const { return st_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(std::shared_ptr<detail::RwState> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::RwState> st_;
  };

  AsyncRwLock();
  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();

 private:
  std::shared_ptr<detail::RwState> st_;
};

}  // namespace kavlo::async
