#pragma once
// Strands for tasks. A strand made straight from an executor that is itself a
// strand also runs through that one: a connection opened from one proxied
// connection's task would take turns with that connection for as long as it
// lives. own_strand makes one on the runtime behind the executor instead.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace kavlo::async {

// is_strand tells whether `ex` is one of the strands the runtime hands out.
inline bool is_strand(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  return ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
         ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

// own_strand is a new strand on the runtime behind `ex`, beside every other.
inline boost::asio::any_io_executor own_strand(boost::asio::any_io_executor ex) {
  namespace asio = boost::asio;
  for (;;) {
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
      ex = s->get_inner_executor();
    } else if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      ex = s->get_inner_executor();
    } else {
      return asio::make_strand(ex);
    }
  }
}

// serial_executor is `ex` when it is a strand already, else a strand of its
// own: work spawned there never runs beside the caller's, and a caller that
// is on a strand hands nothing to another thread.
inline boost::asio::any_io_executor serial_executor(boost::asio::any_io_executor ex) {
  if (is_strand(ex)) return ex;
  return own_strand(std::move(ex));
}

}  // namespace kavlo::async
