#include "client/shell/shutdown.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

namespace kavlo::shell {

namespace asio = boost::asio;

namespace {

// The handler only writes the signal's number into a pipe that stays open for
// the life of the process; once the pipe is full further signals are dropped.
int g_pipe[2] = {-1, -1};

extern "C" void on_shutdown_signal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  ssize_t ignored = ::write(g_pipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

Result<void> open_pipe() {
  static std::mutex mu;
  std::lock_guard g(mu);
  if (g_pipe[0] >= 0) return {};
  if (::pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) return Error::from_errno(errno);
  return {};
}

Result<void> catch_signal(int signo) {
  struct sigaction sa {};
  sa.sa_handler = on_shutdown_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(signo, &sa, nullptr) != 0) return Error::from_errno(errno);
  return {};
}

}  // namespace

asio::awaitable<void> signal_task(std::shared_ptr<ShutdownListener> self, async::FlagSender flag) {
  unsigned char signo = 0;
  auto [ec, n] = co_await self->signals_.async_read_some(asio::buffer(&signo, 1), asio::as_tuple(asio::use_awaitable));
  if (ec || n != 1) co_return;
  LOG_INFO("kavlo", "Received {}, initiating graceful shutdown...", signo == SIGINT ? "SIGINT" : "SIGTERM");
  flag.set();
  flag.close();
  // Later signals are read and dropped, so the pipe never fills while the process lives on.
  for (;;) {
    auto [ec2, n2] = co_await self->signals_.async_read_some(asio::buffer(&signo, 1), asio::as_tuple(asio::use_awaitable));
    if (ec2) co_return;
  }
}

Result<std::shared_ptr<ShutdownListener>> ShutdownListener::listen(asio::any_io_executor ex) {
  if (auto ok = open_pipe(); !ok) return std::move(ok).error().context("Failed to create SIGINT handler");
  int fd = ::fcntl(g_pipe[0], F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error::from_errno(errno).context("Failed to create SIGINT handler");
  asio::posix::stream_descriptor desc(ex, fd);
  if (auto ok = catch_signal(SIGINT); !ok) return std::move(ok).error().context("Failed to create SIGINT handler");
  if (auto ok = catch_signal(SIGTERM); !ok) return std::move(ok).error().context("Failed to create SIGTERM handler");
  return std::shared_ptr<ShutdownListener>(new ShutdownListener(std::move(desc)));
}

void ShutdownListener::start(async::FlagSender flag) {
  // The task holds the listener; nobody waits for it.
  asio::co_spawn(signals_.get_executor(), signal_task(shared_from_this(), std::move(flag)), asio::detached);
}

asio::awaitable<void> wait_for_shutdown(ShutdownSignal signal) {
  if (signal.is_set()) co_return;
  co_await signal.changed();
}

}  // namespace kavlo::shell
