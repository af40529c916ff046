#include "client/proxy/socks5.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "client/proxy/proxy_common.hpp"
#include "client/proxy/stream_io.hpp"
#include "core/log.hpp"
#include "core/endpoint_text.hpp"
#include "core/log_error.hpp"

namespace kavlo::proxy {
namespace {

constexpr const char* kTarget = "kavlo::socks5";

// RFC 1928 and RFC 1929 values.
constexpr uint8_t kVersion = 5;
constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kMethodUserPass = 0x02;
constexpr uint8_t kMethodRefused = 0xFF;
constexpr uint8_t kUserPassVersion = 1;

constexpr std::array<uint8_t, 10> reply(uint8_t code) { return {kVersion, code, 0, 1, 0, 0, 0, 0, 0, 0}; }

// Inbox holds what the client sent and the handshake has not used yet. Bytes
// already there are taken in place: a handshake that arrived whole needs no
// scheduler trips.
class Inbox {
 public:
  explicit Inbox(tcp::socket& s) : s_(s) {}

  // next runs `parse` over what arrived, reading on while it needs more, and
  // drops the bytes its outcome used.
  template <class T, class Parse>
  asio::awaitable<Result<T>> next(Parse parse) {
    for (;;) {
      auto p = parse(ByteView(buf_));
      if (p.value) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(p.used));
        co_return std::move(*p.value);
      }
      while (buf_.size() < p.need) {
        std::array<uint8_t, 1024> chunk;
        auto n = co_await read_available(s_, chunk);
        if (!n) co_return std::move(n).error();
        if (*n == 0) co_return Error(kEarlyEof);
        buf_.insert(buf_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    }
  }
  // rest hands over what arrived past the handshake.
  Bytes rest() { return std::move(buf_); }

 private:
  tcp::socket& s_;
  Bytes buf_;
};

// authenticate runs the username/password exchange of RFC 1929.
asio::awaitable<Result<void>> authenticate(tcp::socket& s, Inbox& in, const ProxyCredentials& creds) {
  auto up = co_await in.next<Socks5UserPass>(parse_socks5_userpass);
  if (!up) co_return std::move(up).error();
  // Both comparisons always run, so the time does not tell which one failed.
  const bool user_ok = constant_time_equal(up->username, creds.username);
  const bool pass_ok = constant_time_equal(up->password, creds.password);
  secure_wipe(up->password.data(), up->password.size());
  const bool ok = up->version == kUserPassVersion && user_ok && pass_ok;
  const std::array<uint8_t, 2> status{kUserPassVersion, static_cast<uint8_t>(ok ? 0 : 1)};
  if (auto w = co_await write_now_to(s, status); !w) co_return std::move(w).error();
  if (!ok) co_return Error("SOCKS5 authentication failed");
  co_return Result<void>();
}

// Accepted is a handshake that succeeded: where to, and what the client sent
// past it.
struct Accepted {
  std::string target;
  Bytes rest;
};

// handshake runs the client's side of the exchange up to the success reply.
// Its frame (the inbox, the parsed messages) ends with it, before the
// connection's long relay.
asio::awaitable<Result<Accepted>> handshake(tcp::socket& client, const std::optional<ProxyCredentials>& creds) {
  Inbox in(client);
  auto greeting = co_await in.next<Socks5Greeting>(parse_socks5_greeting);
  if (!greeting) co_return std::move(greeting).error();
  if (greeting->error) co_return std::move(*greeting->error);
  const Bytes& methods = greeting->methods;

  if (creds) {
    const bool offered = std::find(methods.begin(), methods.end(), kMethodUserPass) != methods.end();
    const std::array<uint8_t, 2> choice{kVersion, offered ? kMethodUserPass : kMethodRefused};
    if (auto w = co_await write_now_to(client, choice); !w) co_return std::move(w).error();
    if (!offered) co_return Error("No acceptable SOCKS5 authentication method offered");
    if (auto a = co_await authenticate(client, in, *creds); !a) co_return std::move(a).error();
  } else {
    const std::array<uint8_t, 2> choice{kVersion, kMethodNone};
    if (auto w = co_await write_now_to(client, choice); !w) co_return std::move(w).error();
  }

  auto request = co_await in.next<Socks5Request>(parse_socks5_request);
  if (!request) co_return std::move(request).error();
  if (!request->target) {
    if (auto w = co_await write_now_to(client, reply(request->refusal)); !w) co_return std::move(w).error();
    co_return std::move(*request->error);
  }
  LOG_DEBUG(kTarget, "SOCKS5 target: {}", *request->target);
  // Success goes out before the destination is routed or reached.
  if (auto w = co_await write_now_to(client, reply(0x00)); !w) co_return std::move(w).error();
  co_return Accepted{std::move(*request->target), in.rest()};
}

asio::awaitable<Result<void>> serve(tcp::socket& client, const tcp::endpoint& peer, const FrontEndShare& front) {
  auto accepted = co_await handshake(client, front.credentials);
  if (!accepted) co_return std::move(accepted).error();
  co_return co_await connect_and_relay_target(std::move(client), peer, std::move(accepted->target), front.ctx,
                                              std::move(accepted->rest));
}

}  // namespace

asio::awaitable<void> handle_socks5_connection(tcp::socket client, std::shared_ptr<const FrontEndShare> front,
                                               tcp::endpoint peer) {
  // The peer's text only where a line is written: most connections write none.
  LOG_DEBUG(kTarget, "New SOCKS5 connection from {}", endpoint_text(peer));
  auto r = co_await serve(client, peer, *front);
  if (r) {
    LOG_DEBUG(kTarget, "SOCKS5 connection closed: {}", endpoint_text(peer));
  } else {
    LOG_ERROR(kTarget, "SOCKS5 connection error from {}: {}", endpoint_text(peer), r.error().message());
    log_causes(kTarget, r.error());
  }
}

}  // namespace kavlo::proxy
