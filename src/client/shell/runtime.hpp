#pragma once
// The asynchronous runtime: one worker per processor, each an event loop run
// by one thread, a pool for blocking work, event loops of their own for parts
// that want a thread to themselves, and `block_on`, which drives one
// coroutine on the calling thread until it finishes.

#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/spawn_blocking.hpp"
#include "core/async/workers.hpp"

namespace kavlo::shell {

namespace asio = boost::asio;

class Runtime {
 public:
  // Threads kept for blocking work (file reads, name lookups).
  static constexpr unsigned kBlockingThreads = 16;
  // Threads for the system's lookups of direct destinations, apart from the
  // rest: a burst of slow names must not take the threads the routing's own
  // lookups and the files need.
  static constexpr unsigned kLookupThreads = 8;

  // Runtime starts `workers` worker threads (0: one per processor); throws
  // std::system_error when a thread cannot be started.
  explicit Runtime(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // current is the process's runtime; only valid while one exists.
  static Runtime& current();

  // executor is the first worker, where the run modes' own tasks run (the
  // full tunnel's packet loop among them). What a task spawns on the
  // executor it runs on stays on its worker.
  asio::any_io_executor executor() { return workers_.front().get_executor(); }
  // workers are where a listener spreads its connections: every worker but
  // the first, when there are two or more.
  const async::Workers& workers() const { return *spread_; }
  asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }
  asio::any_io_executor lookup_executor() { return lookups_.get_executor(); }
  unsigned worker_count() const { return static_cast<unsigned>(threads_.size()); }

  // own_loop starts one more event loop, on a thread of its own, and returns
  // where to run tasks on it. The runtime owns it: it is stopped, joined and
  // destroyed with the runtime, and what still runs there with it. Throws
  // std::system_error when the thread cannot be started.
  asio::any_io_executor own_loop();

  // block_on runs `task` on the calling thread until it returns; its result,
  // or the exception it threw, comes back here.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    asio::io_context main_ctx;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(main_ctx, std::move(task), [&](std::exception_ptr e) {
        failure = e;
        result.emplace(true);
      });
    } else {
      asio::co_spawn(main_ctx, std::move(task), [&](std::exception_ptr e, T v) {
        failure = e;
        if (!e) result.emplace(std::move(v));
      });
    }
    main_ctx.run();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

 private:
  // Loop is an event loop whose pending work can be dropped ahead of its
  // destruction: tasks left on one loop may refer to another's, so every
  // loop drops its work before any is destroyed.
  struct Loop : asio::io_context {
    using asio::io_context::io_context;
    void drop_pending() { shutdown(); }
  };
  // start_loop adds a loop to `loops` with a thread of its own in `threads`.
  static Loop& start_loop(std::list<Loop>& loops, std::vector<std::thread>& threads);
  struct Pool : asio::thread_pool {
    using asio::thread_pool::thread_pool;
    void drop_pending() { shutdown(); }
  };

  std::list<Loop> workers_;  // never moved: their threads hold them
  std::optional<async::Workers> spread_;  // the same loops, as listeners take them
  std::vector<std::thread> threads_;
  Pool blocking_;
  Pool lookups_;
  std::mutex own_mu_;
  std::list<Loop> own_loops_;  // never moved: their threads hold them
  std::vector<std::thread> own_threads_;
};

}  // namespace kavlo::shell
