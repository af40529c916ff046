#include "core/async/wait_list.hpp"

#include <iterator>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/async/relocatable.hpp"

namespace kavlo::async::detail {

// Each property asked of a relocatable strand through the type-erased
// executor builds another type-erased copy of it; asked of the strand
// directly, the same properties cost nothing.
using RelocatableStrand = asio::strand<RelocatableLoop>;

namespace {

using LoopExecutor = asio::io_context::executor_type;
using TrackedLoopExecutor =
    decltype(asio::prefer(std::declval<LoopExecutor>(), asio::execution::outstanding_work.tracked));

// Resumptions in a row one chain may run before the loop's other work (its
// sockets, its timers) gets a turn.
constexpr size_t kChainBudget = 16;

struct Resumption {
  WaitHandler handler;
  error_code ec;
  void operator()() { std::move(handler)(ec); }
};

// The chain running on this thread: a waiter woken from it on the same loop
// joins it instead of going once more round the loop, which would cost a
// trip through the loop's queue and a poll of its sockets.
struct Chain {
  asio::execution_context* loop;
  std::vector<Resumption>* next;
};
thread_local Chain* running_chain = nullptr;

// ChainRun is the handler that runs a chain. Destroyed without running (the
// loop shut down), it destroys its waiters with it, as a posted waiter is.
struct ChainRun {
  LoopExecutor ex;  // the post that carries it keeps the loop running
  Resumption first;
  std::vector<Resumption> rest;

  void operator()() {
    Chain chain{&ex.context(), &rest};
    Chain* outer = std::exchange(running_chain, &chain);
    struct Restore {
      Chain* outer;
      ~Restore() { running_chain = outer; }
    } restore{outer};
    size_t done = 0;
    try {
      std::move(first)();
      // Past the budget, or once the loop is told to stop, what is left goes
      // behind the loop's other work.
      for (size_t ran = 1; done < rest.size() && ran < kChainBudget && !ex.context().stopped(); ++ran) {
        Resumption r = std::move(rest[done++]);  // the run may add to `rest`
        std::move(r)();
      }
    } catch (...) {
      // A handler that throws leaves the loop; the waiters woken before it
      // still get their turn when it runs again.
      post_rest(done);
      throw;
    }
    post_rest(done);
  }

  void post_rest(size_t done) {
    if (done == rest.size()) return;
    ChainRun later{ex, std::move(rest[done]), {}};
    later.rest.assign(std::make_move_iterator(rest.begin() + static_cast<std::ptrdiff_t>(done) + 1),
                      std::make_move_iterator(rest.end()));
    rest.clear();
    asio::post(ex, std::move(later));
  }
};

template <class Ex>
bool complete_on_loop(const asio::any_io_executor& work, Waiter& w, error_code ec) {
  const Ex* ex = work.target<Ex>();
  if (!ex) return false;
  asio::execution_context& loop = asio::query(*ex, asio::execution::context);
  if (running_chain && running_chain->loop == &loop) {
    running_chain->next->push_back(Resumption{std::move(w.handler), ec});
    return true;
  }
  asio::post(*ex, ChainRun{asio::require(*ex, asio::execution::outstanding_work.untracked),
                           Resumption{std::move(w.handler), ec}, {}});
  return true;
}

// A dispatch runs the waiter at once when its strand is idle and the strand's
// loop runs on this thread; otherwise it queues it, as a post would. From
// inside the strand it would run the waiter in the middle of the waker's step.
template <class Strand>
bool complete_in_place(const asio::any_io_executor& work, Waiter& w, error_code ec) {
  const Strand* s = work.target<Strand>();
  if (!s || s->running_in_this_thread()) return false;
  asio::dispatch(*s, Resumption{std::move(w.handler), ec});
  return true;
}

}  // namespace

// A waiter's executor went through tracked(): a loop or a strand on one is
// always its tracked form here.
void complete(Waiter w, error_code ec) {
  if (w.in_place && !ec &&
      (complete_in_place<RelocatableStrand>(w.work, w, ec) ||
       complete_in_place<asio::strand<TrackedLoopExecutor>>(w.work, w, ec)))
    return;
  if (complete_on_loop<TrackedLoopExecutor>(w.work, w, ec)) return;
  complete_later(std::move(w), ec);
}

void complete_later(Waiter w, error_code ec) {
  Resumption resume{std::move(w.handler), ec};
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
  auto slot = static_cast<uint32_t>(self.slots_.size());
  if (self.free_.empty()) {
    self.slots_.emplace_back();
    // Freeing a slot then never allocates: it runs from destructors.
    self.free_.reserve(self.slots_.capacity());
  } else {
    slot = self.free_.back();
    self.free_.pop_back();
  }
  Entry& e = self.slots_[slot];
  e.owner = std::move(owner);
  e.mu = mu;
  e.list = list;
  e.id = w.id;
  w.parked = &self;
  w.parked_key = uint64_t{++e.use} << 32 | slot;
}

void ParkedWaiters::remove(uint64_t key) {
  std::lock_guard g(mu_);
  const auto slot = static_cast<uint32_t>(key);
  // A waiter the shutdown already took out no longer owns its slot.
  if (slot >= slots_.size() || !slots_[slot].mu || slots_[slot].use != key >> 32) return;
  free_slot(slot);
}

void ParkedWaiters::free_slot(uint32_t slot) {
  Entry& e = slots_[slot];
  e.owner.reset();
  e.mu = nullptr;
  e.list = nullptr;
  free_.push_back(slot);
}

size_t ParkedWaiters::size() {
  std::lock_guard g(mu_);
  return live();
}

void ParkedWaiters::shutdown() {
  // Destroying a coroutine can release others' waiters (a sender it held);
  // they are posted, not parked, so one more round finds nothing left.
  for (;;) {
    std::vector<Entry> left;
    {
      std::lock_guard g(mu_);
      if (live() == 0) return;
      left.reserve(live());
      for (uint32_t slot = 0; slot < slots_.size(); ++slot) {
        if (!slots_[slot].mu) continue;
        left.push_back(slots_[slot]);
        free_slot(slot);
      }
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
