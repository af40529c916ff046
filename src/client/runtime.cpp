#include "client/runtime.hpp"

namespace kavlo {

Runtime::Runtime(unsigned workers)
    : guard_(asio::make_work_guard(workers_)), blocking_(kBlockingThreads) {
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
}

Runtime::~Runtime() {
  // Tasks still running are dropped with the runtime, as at process exit.
  guard_.reset();
  workers_.stop();
  for (auto& t : threads_) t.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace kavlo
