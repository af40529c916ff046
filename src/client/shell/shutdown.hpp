#pragma once
// Shutdown on SIGINT and SIGTERM in full-tunnel mode: the flag the run loop
// and the packet loop watch, and the signal task that raises it.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/async/watch.hpp"
#include "core/error.hpp"

namespace kavlo::shell {

// ShutdownSignal is a receiving side of the shutdown flag; the signal task holds the sender.
using ShutdownSignal = async::FlagReceiver;

// ShutdownListener catches SIGINT and SIGTERM from its creation on, for the
// rest of the process: a second Ctrl-C, even while the process exits, is
// caught and ignored rather than killing the client half-way through its clean-up.
class ShutdownListener : public std::enable_shared_from_this<ShutdownListener> {
 public:
  // listen starts catching both signals; a failure names the signal
  // ("Failed to create SIGINT handler") over the system's error.
  static Result<std::shared_ptr<ShutdownListener>> listen(boost::asio::any_io_executor ex);

  // start spawns the signal task: it logs the first signal, sets and closes
  // the flag, and swallows every later signal.
  void start(async::FlagSender flag);

 private:
  explicit ShutdownListener(boost::asio::posix::stream_descriptor signals) : signals_(std::move(signals)) {}
  friend boost::asio::awaitable<void> signal_task(std::shared_ptr<ShutdownListener>, async::FlagSender);
  boost::asio::posix::stream_descriptor signals_;  // the read end of the handler's pipe
};

// wait_for_shutdown finishes at once when the flag is set, otherwise after
// the next change of the flag or its close, whatever the value then.
boost::asio::awaitable<void> wait_for_shutdown(ShutdownSignal signal);

}  // namespace kavlo::shell
