#include "client/net/socket_io.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/strand.hpp"
#include "platform/tcp_progress.hpp"

namespace kavlo::net {

namespace {

// drain_until drops what the client sends until its end, its failure or
// `limit`, whose timer cuts the read short. The timer's handler and the reads
// must run on one serial executor.
asio::awaitable<void> drain_until(tcp::socket& socket, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto timed_out = std::make_shared<bool>(false);
  auto done = std::make_shared<bool>(false);
  timer.async_wait([&socket, timed_out, done](boost::system::error_code ec) {
    if (ec || *done) return;  // the socket may be gone by now
    *timed_out = true;
    boost::system::error_code ignored;
    socket.cancel(ignored);
  });
  std::array<uint8_t, 16 * 1024> sink;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    // The flag also covers a time-out that came between two reads.
    if (ec || *timed_out) break;  // the client's end, its failure, or out of time
  }
  *done = true;
  timer.cancel();
}

}  // namespace

asio::awaitable<void> finish_connection(tcp::socket& socket, std::chrono::milliseconds limit, bool end_sent) {
  if (!socket.is_open()) co_return;
  if (!end_sent) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
  // What is there already is dropped in place; a client that has ended needs
  // no wait at all (and a read through the reactor after an end it has
  // already seen would find no readiness edge to wake it).
  for (int reads = 0; reads < 64;) {
    std::array<uint8_t, 16 * 1024> sink;
    const ssize_t n = ::recv(socket.native_handle(), sink.data(), sink.size(), MSG_DONTWAIT);
    if (n == 0) co_return;
    if (n > 0) {
      ++reads;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    co_return;  // failed: nothing left to wait for
  }
  auto ex = co_await asio::this_coro::executor;
  // The time-out and the read meet on one thread: the loop's own, or a strand.
  auto serial = async::serial_executor(ex);
  if (serial == ex) {
    co_await drain_until(socket, limit);
  } else {
    co_await asio::co_spawn(serial, drain_until(socket, limit), asio::use_awaitable);
  }
}

asio::awaitable<std::pair<boost::system::error_code, size_t>> read_socket_some(tcp::socket& socket,
                                                                             std::span<uint8_t> buf, bool emptied) {
  using Out = std::pair<boost::system::error_code, size_t>;
  while (!emptied && !buf.empty()) {
    const ssize_t n = ::recv(socket.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) co_return Out{{}, static_cast<size_t>(n)};
    if (n == 0) co_return Out{asio::error::eof, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    co_return Out{boost::system::error_code(errno, boost::system::system_category()), 0};
  }
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                 asio::as_tuple(asio::use_awaitable));
  co_return Out{ec, n};
}

namespace {

// recv_chunk reads at most `max` bytes into the thread's scratch buffer and
// copies what came into `chunk`: no buffer is held while waiting, and no
// count is asked for first. A plain function, not inlined: a coroutine may
// resume on another thread, and the address of a thread's own variable must
// not be carried across.
[[gnu::noinline]] ssize_t recv_chunk(int fd, size_t max, Bytes& chunk) {
  thread_local std::vector<uint8_t> scratch;
  if (scratch.size() < max) scratch.resize(max);
  const ssize_t n = ::recv(fd, scratch.data(), max, MSG_DONTWAIT);
  if (n > 0) chunk.assign(scratch.begin(), scratch.begin() + n);
  return n;
}

// Socket calls in a row that may complete in place, without a trip through
// the scheduler (which hands the task's next step to another thread). Past
// it the next call goes through the scheduler, so a busy task gives the
// others on its thread their turn.
constexpr unsigned kInPlaceBudget = 16;
thread_local unsigned in_place_run = 0;

}  // namespace

bool may_complete_in_place() {
  if (in_place_run < kInPlaceBudget) {
    ++in_place_run;
    return true;
  }
  in_place_run = 0;
  return false;
}

asio::awaitable<std::pair<boost::system::error_code, Bytes>> read_socket_chunk(tcp::socket& socket, size_t max,
                                                                             bool emptied) {
  using Out = std::pair<boost::system::error_code, Bytes>;
  Out out;
  for (;;) {
    if (!emptied) {
      const ssize_t n = recv_chunk(socket.native_handle(), max, out.second);
      if (n > 0) co_return out;
      if (n == 0) {
        out.first = asio::error::eof;
        co_return out;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        out.first = boost::system::error_code(errno, boost::system::system_category());
        co_return out;
      }
    }
    emptied = false;
    // Not a speculative read: the wait re-arms the socket in the reactor.
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      out.first = ec;
      co_return out;
    }
  }
}

void reset_connection(tcp::socket& socket) {
  if (!socket.is_open()) return;
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

PeerProgress::PeerProgress(tcp::socket& socket)
    : socket_(socket), acked_(platform::tcp_bytes_acked(socket.native_handle())) {}

bool PeerProgress::moved() {
  const auto now = platform::tcp_bytes_acked(socket_.native_handle());
  const bool more = now && acked_ && *now > *acked_;
  if (now) acked_ = now;
  return more;
}

}  // namespace kavlo::net
