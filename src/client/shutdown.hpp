#pragma once
// Shutdown on SIGINT and SIGTERM in full-tunnel mode: the flag the run loop
// and the packet loop watch, and the signal task that raises it.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/async/watch.hpp"
#include "core/error.hpp"

namespace kavlo {

// ShutdownSignal is a receiving side of the shutdown flag; the signal task holds the sender.
using ShutdownSignal = async::FlagReceiver;

// ShutdownListener catches SIGINT and SIGTERM from its creation on. Once
// created it stays caught for the life of the process, so a second Ctrl-C can
// never kill the client half-way through its clean-up.
class ShutdownListener : public std::enable_shared_from_this<ShutdownListener> {
 public:
  // listen starts catching both signals; a failure names the signal
  // ("Failed to create SIGINT handler") over the system's error.
  static Result<std::shared_ptr<ShutdownListener>> listen(boost::asio::any_io_executor ex);

  // start spawns the signal task on the listener's executor: it logs the first
  // signal, sets and closes the flag, and swallows every later signal.
  void start(async::FlagSender flag);

 private:
  explicit ShutdownListener(boost::asio::any_io_executor ex) : signals_(ex) {}
  boost::asio::signal_set signals_;
};

// wait_for_shutdown finishes at once when the flag is set, otherwise after
// the next change of the flag or its close, whatever the value then.
boost::asio::awaitable<void> wait_for_shutdown(ShutdownSignal signal);

}  // namespace kavlo
