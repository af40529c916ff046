#pragma once
// own_strand: a strand of its own on the runtime behind an executor. A strand
// made straight from an executor that is itself a strand also runs through
// that one: a connection opened from one proxied connection's task would take
// turns with that connection for as long as it lives.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace kavlo::async {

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

}  // namespace kavlo::async
