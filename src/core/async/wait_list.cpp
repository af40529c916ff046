#include "core/async/wait_list.hpp"

#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/async/relocatable.hpp"

namespace kavlo::async::detail {

// A relocatable strand is too large for the type-erased executor's own room:
// each property asked of it through that executor would build a copy of it
// on the heap. Asked directly, the same properties cost nothing.
using RelocatableStrand = asio::strand<RelocatableLoop>;

void complete(Waiter w, error_code ec) {
  auto resume = [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); };
  if (const auto* s = w.work.target<RelocatableStrand>()) {
    asio::post(*s, std::move(resume));
    return;
  }
  asio::post(w.work, std::move(resume));
}

asio::any_io_executor tracked(const asio::any_io_executor& ex) {
  // Its loops run until they are stopped: there is no work to count.
  if (ex.target<RelocatableStrand>()) return ex;
  return asio::prefer(ex, asio::execution::outstanding_work.tracked);
}

asio::execution_context::id ParkedWaiters::id;

void ParkedWaiters::park(Waiter& w, std::weak_ptr<void> owner, std::mutex* mu, WaitList* list) {
  auto& self = asio::use_service<ParkedWaiters>(asio::query(w.work, asio::execution::context));
  std::lock_guard g(self.mu_);
  w.parked = &self;
  w.parked_key = ++self.next_key_;
  self.entries_.emplace(w.parked_key, Entry{std::move(owner), mu, list, w.id});
}

void ParkedWaiters::remove(uint64_t key) {
  std::lock_guard g(mu_);
  entries_.erase(key);
}

size_t ParkedWaiters::size() {
  std::lock_guard g(mu_);
  return entries_.size();
}

void ParkedWaiters::shutdown() {
  // Destroying a coroutine can release others' waiters (a sender it held);
  // they are posted, not parked, so one more round finds nothing left.
  for (;;) {
    std::vector<Entry> left;
    {
      std::lock_guard g(mu_);
      if (entries_.empty()) return;
      left.reserve(entries_.size());
      for (auto& [key, e] : entries_) left.push_back(std::move(e));
      entries_.clear();
    }
    for (auto& e : left) {
      auto keep = e.owner.lock();
      if (!keep) continue;
      Waiter w;
      {
        std::lock_guard g(*e.mu);
        if (!e.list->take(e.id, w)) continue;  // woken meanwhile: its completion is posted
      }
      // `w` goes here, outside every lock, and its coroutine with it.
    }
  }
}

}  // namespace kavlo::async::detail
