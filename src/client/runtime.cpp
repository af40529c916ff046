/*
 * Owns a worker pool and a separate blocking pool, records itself as the current runtime, and
 * stops and joins both pools on destruction.
 */
#include "client/runtime.hpp"

namespace kavlo {
namespace {
Runtime* g_current = nullptr;
}  // namespace

Runtime& Runtime::current() { return *g_current; }

Runtime::Runtime(unsigned workers)
    : guard_(asio::make_work_guard(workers_)), blocking_(kBlockingThreads) {
  // Zero means one worker per hardware thread, but at least one when the count reads 0.
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(workers);
  try {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { workers_.run(); });
  } catch (...) {
    guard_.reset();
    workers_.stop();
    for (auto& t : threads_) t.join();
    blocking_.stop();
    blocking_.join();
    throw;
  }
  g_current = this;
}

Runtime::~Runtime() {
  // Clears the pointer only while it still names this runtime, so a newer one stays current.
  if (g_current == this) g_current = nullptr;
  // Tasks still running are dropped with the runtime, as at process exit.
  guard_.reset();
  workers_.stop();
  for (auto& t : threads_) t.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace kavlo
