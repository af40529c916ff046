#include "client/shutdown.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

namespace kavlo {

namespace asio = boost::asio;

namespace {

const char* signal_name(int signo) { return signo == SIGINT ? "SIGINT" : "SIGTERM"; }

// Lives as long as the listener is referenced, which is until the process
// ends: dropping the signal_set would give both signals their default action back.
asio::awaitable<void> signal_task(std::shared_ptr<ShutdownListener> /*keep_alive*/, asio::signal_set& signals,
                                  async::FlagSender flag) {
  auto [ec, signo] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  LOG_INFO("kavlo", "Received {}, initiating graceful shutdown...", signal_name(signo));
  flag.set();
  flag.close();
  for (;;) {
    auto [ec2, ignored] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec2) co_return;
  }
}

}  // namespace

Result<std::shared_ptr<ShutdownListener>> ShutdownListener::listen(asio::any_io_executor ex) {
  std::shared_ptr<ShutdownListener> self(new ShutdownListener(ex));
  boost::system::error_code ec;
  self->signals_.add(SIGINT, ec);
  if (ec) return Error::from_code(ec).context("Failed to create SIGINT handler");
  self->signals_.add(SIGTERM, ec);
  if (ec) return Error::from_code(ec).context("Failed to create SIGTERM handler");
  return self;
}

void ShutdownListener::start(async::FlagSender flag) {
  // The task keeps the listener alive until the runtime goes; nobody waits for it.
  asio::co_spawn(signals_.get_executor(), signal_task(shared_from_this(), signals_, std::move(flag)),
                 asio::detached);
}

asio::awaitable<void> wait_for_shutdown(ShutdownSignal signal) {
  if (signal.is_set()) co_return;
  co_await signal.changed();
}

}  // namespace kavlo
