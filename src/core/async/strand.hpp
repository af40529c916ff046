#pragma once
// Strands for tasks. A strand made straight from an executor that is itself a
// strand also runs through that one: a connection opened from one proxied
// connection's task would take turns with that connection for as long as it
// lives. own_strand makes one on the runtime behind the executor instead.
// On an event loop that one thread runs, everything is serial already: there
// a strand would only add a queue and a lock to every step, so the loop
// itself serves.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include "core/async/relocatable.hpp"

namespace kavlo::async {

// OneThreadLoop marks an event loop run by exactly one thread, for as long as
// the loop lives (mark_one_thread).
class OneThreadLoop : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit OneThreadLoop(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}

 private:
  void shutdown() override {}
};

// mark_one_thread tells own_strand that only one thread ever runs `loop`.
inline void mark_one_thread(boost::asio::io_context& loop) { boost::asio::use_service<OneThreadLoop>(loop); }

inline bool runs_on_one_thread(const boost::asio::any_io_executor& ex) {
  return boost::asio::has_service<OneThreadLoop>(boost::asio::query(ex, boost::asio::execution::context));
}

// is_strand tells whether `ex` is one of the strands the runtime hands out.
inline bool is_strand(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  return ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
         ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

// own_strand is a new strand on the runtime behind `ex`, beside every other;
// on a loop run by one thread, that loop.
inline boost::asio::any_io_executor own_strand(boost::asio::any_io_executor ex) {
  namespace asio = boost::asio;
  // What is opened from a relocatable strand (its connection's socket) moves
  // with it.
  if (is_relocatable(ex)) return ex;
  for (;;) {
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
      ex = s->get_inner_executor();
    } else if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      ex = s->get_inner_executor();
    } else if (runs_on_one_thread(ex)) {
      return ex;
    } else {
      return asio::make_strand(ex);
    }
  }
}

// serial_executor is `ex` when it is serial already (a strand, or a loop run
// by one thread), else a strand of its own: work spawned there never runs
// beside the caller's, and a caller that is serial hands nothing to another
// thread.
inline boost::asio::any_io_executor serial_executor(boost::asio::any_io_executor ex) {
  if (is_strand(ex) || runs_on_one_thread(ex)) return ex;
  return own_strand(std::move(ex));
}

}  // namespace kavlo::async
