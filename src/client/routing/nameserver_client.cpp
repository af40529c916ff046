#include "client/routing/nameserver_client.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async/strand.hpp"
#include "core/endpoint_text.hpp"

namespace kavlo::routing {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// What one attempt ended with.
struct Attempt {
  enum Kind { Answered, Failed, Retry } kind;
  Bytes answer;
  std::string text;  // Failed: why the query ends; Retry: the attempt's failure
};

// The socket and the time-out flag, shared with the deadline's handler so a
// handler that runs late touches nothing that is gone.
struct AttemptState {
  explicit AttemptState(asio::any_io_executor ex) : socket(ex) {}
  udp::socket socket;
  bool timed_out = false;
};

std::string socket_error(const boost::system::error_code& ec, const NameserverExchange& x) {
  return x.os_error_numbers ? Error::from_code(ec).message() : ec.message();
}

// run_attempt sends one query and waits until the time-out for its answer. It
// runs on a strand of its own, which the deadline's handler shares.
asio::awaitable<Attempt> run_attempt(udp::endpoint ns, Bytes query, const NameserverQuery& q,
                                     const NameserverExchange& x) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<AttemptState>(ex);
  boost::system::error_code ec;
  // Bound to the nameserver's family, so an IPv6 nameserver can be reached.
  st->socket.open(ns.protocol(), ec);
  if (!ec) st->socket.bind(udp::endpoint(ns.protocol(), 0), ec);
  if (ec) co_return Attempt{Attempt::Failed, {}, x.bind_failure.empty() ? ec.message() : std::string(x.bind_failure)};
  auto [send_ec, sent] = co_await st->socket.async_send_to(asio::buffer(query), ns, asio::as_tuple(asio::use_awaitable));
  if (send_ec) co_return Attempt{Attempt::Retry, {}, fmt::format("send failed: {}", socket_error(send_ec, x))};

  asio::steady_timer deadline(ex, x.timeout);
  deadline.async_wait([st](boost::system::error_code e) {
    if (e) return;
    st->timed_out = true;
    st->socket.cancel();
  });
  const std::string timeout_text =
      fmt::format("timeout ({}s)", std::chrono::duration_cast<std::chrono::seconds>(x.timeout).count());
  std::vector<uint8_t> buf(x.max_reply);
  for (;;) {
    if (st->timed_out) co_return Attempt{Attempt::Retry, {}, timeout_text};
    udp::endpoint from;
    auto [recv_ec, n] =
        co_await st->socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (recv_ec) {
      deadline.cancel();
      if (st->timed_out || recv_ec == asio::error::operation_aborted) co_return Attempt{Attempt::Retry, {}, timeout_text};
      co_return Attempt{Attempt::Retry, {}, fmt::format("recv error: {}", socket_error(recv_ec, x))};
    }
    const ByteView reply(buf.data(), n);
    if (from != ns || !q.answers(reply, query)) continue;
    deadline.cancel();
    co_return Attempt{Attempt::Answered, Bytes(reply.begin(), reply.end()), {}};
  }
}

}  // namespace

asio::awaitable<Result<Bytes>> ask_nameserver(udp::endpoint ns, const NameserverQuery& query,
                                              const NameserverExchange& exchange) {
  auto ex = co_await asio::this_coro::executor;
  std::string last;
  for (int k = 0; k < kNameserverAttempts; ++k) {
    if (k > 0) {
      asio::steady_timer pause(ex, exchange.retry_step * k);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    Attempt a = co_await asio::co_spawn(async::own_strand(ex), run_attempt(ns, query.build(), query, exchange),
                                        asio::use_awaitable);
    switch (a.kind) {
      case Attempt::Answered: co_return std::move(a.answer);
      // A socket that cannot be had ends the query: another attempt would meet the same.
      case Attempt::Failed: co_return Error(std::move(a.text));
      case Attempt::Retry: last = std::move(a.text); break;
    }
  }
  co_return Error(
      fmt::format("Nameserver {} failed after {} attempts — last: {}", endpoint_text(ns), kNameserverAttempts, last));
}

}  // namespace kavlo::routing
