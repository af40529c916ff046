#include "client/shell/runtime.hpp"

#include <sched.h>

#include <boost/asio/steady_timer.hpp>

#include "core/async/strand.hpp"

namespace kavlo::shell {
namespace {
Runtime* g_current = nullptr;

// available_processors counts the processors this process may run on, which
// in a container or under an affinity mask is fewer than the machine has.
unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}
}  // namespace

Runtime& Runtime::current() { return *g_current; }

Runtime::Loop& Runtime::start_loop(std::list<Loop>& loops, std::vector<std::thread>& threads) {
  // One thread per loop: the loop takes no locks it could skip for it.
  Loop& loop = loops.emplace_back(1);
  async::mark_one_thread(loop);
  // Its poller and timer descriptors are opened now, not by its first
  // connection: what a connection holds is then only its own.
  asio::steady_timer opens_reactor(loop);
  try {
    threads.emplace_back([&loop] {
      auto work = asio::make_work_guard(loop);
      loop.run();
    });
  } catch (...) {
    loops.pop_back();
    throw;
  }
  return loop;
}

Runtime::Runtime(unsigned workers) : blocking_(kBlockingThreads), lookups_(kLookupThreads) {
  if (workers == 0) workers = available_processors();
  std::vector<asio::any_io_executor> loops;
  loops.reserve(workers);
  threads_.reserve(workers);
  try {
    for (unsigned i = 0; i < workers; ++i) loops.push_back(start_loop(workers_, threads_).get_executor());
  } catch (...) {
    for (auto& l : workers_) l.stop();
    for (auto& t : threads_) t.join();
    blocking_.stop();
    blocking_.join();
    lookups_.stop();
    lookups_.join();
    throw;
  }
  // The first worker carries the run modes' own tasks (the listeners, the
  // shared tunnel, the full tunnel's packet loop); connections go to the
  // others when there are others.
  if (loops.size() > 1) loops.erase(loops.begin());
  spread_.emplace(std::move(loops));
  g_current = this;
}

asio::any_io_executor Runtime::own_loop() {
  std::lock_guard g(own_mu_);
  return start_loop(own_loops_, own_threads_).get_executor();
}

Runtime::~Runtime() {
  if (g_current == this) g_current = nullptr;
  // Tasks still running are dropped with the runtime, as at process exit:
  // every thread ends first, then every loop drops what it still holds, and
  // only then is any loop destroyed (the members, after this body): dropping
  // one loop's work may queue steps on another, a relocatable strand's
  // clean-up on its other loop among them.
  for (auto& l : workers_) l.stop();
  {
    std::lock_guard g(own_mu_);
    for (auto& l : own_loops_) l.stop();
  }
  for (auto& t : threads_) t.join();
  for (auto& t : own_threads_) t.join();
  blocking_.stop();
  blocking_.join();
  lookups_.stop();
  lookups_.join();
  for (auto& l : workers_) l.drop_pending();
  blocking_.drop_pending();
  lookups_.drop_pending();
  for (auto& l : own_loops_) l.drop_pending();
}

}  // namespace kavlo::shell
