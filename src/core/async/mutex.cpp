#include "core/async/mutex.hpp"

#include <optional>
#include <vector>

namespace kavlo::async {

// ---- AsyncMutex ----

AsyncMutex::AsyncMutex() : st_(std::make_shared<detail::MutexState>()) {}

namespace {
// take_free takes the mutex if it is free and nobody waits (its lock held).
bool take_free(detail::MutexState& st) {
  if (st.locked || !st.waiters.empty()) return false;
  st.locked = true;
  return true;
}
}  // namespace

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // A free mutex is taken without a turn round the scheduler.
  if (Guard free = try_lock(); free.owns_lock()) co_return std::move(free);
  auto st = st_;
  // Ownership is handed over by unlock(), so resuming means we hold it.
  co_await detail::wait(
      st, &detail::MutexState::waiters, [&] { return take_free(*st); }, nullptr, /*cancellable=*/false);
  co_return Guard(st);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard g(st_->mu);
  return take_free(*st_) ? Guard(st_) : Guard();
}

// Waiters are completed after the state's lock is released: completing one can
// destroy its frame at once (a runtime shutting down), and that frame may
// reach for the same lock.
void AsyncMutex::Guard::unlock() {
  if (!st_) return;
  std::optional<detail::Waiter> next;
  {
    std::lock_guard g(st_->mu);
    if (st_->waiters.empty()) {
      st_->locked = false;
    } else {
      next = st_->waiters.pop_front();  // stays locked: the waiter owns it now
    }
  }
  if (next) detail::complete(std::move(*next), {});
  st_.reset();
}

// ---- AsyncRwLock ----

namespace {
// grant hands the lock to waiters at the front of the line that may run now
// (mu held); the caller completes them once it has released mu.
void grant(detail::RwState& s, detail::Waiters& out) {
  while (!s.waiters.empty() && !s.writer) {
    bool is_writer = s.waiters.front().data != nullptr;
    if (is_writer) {
      if (s.readers != 0) return;
      s.writer = true;
    } else {
      ++s.readers;
    }
    out.push_back(s.waiters.pop_front());
  }
}
int writer_tag;
}  // namespace

AsyncRwLock::AsyncRwLock() : st_(std::make_shared<detail::RwState>()) {}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  auto st = st_;
  auto try_now = [&] {
    if (st->writer || !st->waiters.empty()) return false;
    ++st->readers;
    return true;
  };
  {
    std::lock_guard g(st->mu);
    if (try_now()) co_return ReadGuard(st);
  }
  co_await detail::wait(st, &detail::RwState::waiters, try_now, nullptr, false);
  co_return ReadGuard(st);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  auto st = st_;
  auto try_now = [&] {
    if (st->writer || st->readers != 0 || !st->waiters.empty()) return false;
    st->writer = true;
    return true;
  };
  {
    std::lock_guard g(st->mu);
    if (try_now()) co_return WriteGuard(st);
  }
  co_await detail::wait(st, &detail::RwState::waiters, try_now, &writer_tag, false);
  co_return WriteGuard(st);
}

void AsyncRwLock::ReadGuard::unlock() {
  if (!st_) return;
  detail::Waiters granted;
  {
    std::lock_guard g(st_->mu);
    --st_->readers;
    grant(*st_, granted);
  }
  for (auto& w : granted) detail::complete(std::move(w), {});
  st_.reset();
}

void AsyncRwLock::WriteGuard::unlock() {
  if (!st_) return;
  detail::Waiters granted;
  {
    std::lock_guard g(st_->mu);
    st_->writer = false;
    grant(*st_, granted);
  }
  for (auto& w : granted) detail::complete(std::move(w), {});
  st_.reset();
}

}  // namespace kavlo::async
