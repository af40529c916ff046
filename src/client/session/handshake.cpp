#include "client/session/handshake.hpp"

#include <algorithm>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/stats/ws_metrics.hpp"
#include "client/session/identity_verification.hpp"
#include "client/transport/tls_boring.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/strand.hpp"
#include "core/endpoint_text.hpp"
#include "core/log.hpp"
#include "core/protocol/handshake.hpp"

namespace kavlo::session {

using protocol::HandshakeMessage;

const char* log_target(TunnelKind kind) {
  switch (kind) {
    case TunnelKind::Relay: return "kavlo::stream_relay";
    case TunnelKind::Multiplexed: return "kavlo::socks5_tunnel";
    case TunnelKind::FullTunnel: return "kavlo::tunnel";
    case TunnelKind::Dns: return "kavlo::dns_proxy";
  }
  return "kavlo::tunnel";
}

namespace {
// describe: "15 seconds", or milliseconds for a limit that is not whole seconds.
std::string describe(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} seconds", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// Both races run on a strand, so the time-out's cancellation never meets the
// other operation's completion on another thread. A receive race runs on the
// caller's strand when it has one. The timer's wait yields its code instead of
// throwing: the race cancels the loser, and every connection's timer loses.

// TimerEnd is how a race's timer ended. It finishes first aborted only when
// the race itself was cancelled (the race stops the loser only after the
// winner); the other side, cancelled too, then gives its own "nothing", which
// is what the race answers.
using TimerEnd = std::tuple<boost::system::error_code>;
bool aborted(const TimerEnd& end) { return std::get<0>(end) == asio::error::operation_aborted; }

// recv_within waits up to `limit` for the receiver: nullopt on time-out, else
// what recv() gave (nullopt inside once the connection has ended).
asio::awaitable<std::optional<std::optional<transport::WsMessage>>> recv_within(transport::WsReceiver& receiver,
                                                                     std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto strand = async::serial_executor(ex);
  auto out = co_await asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<std::optional<std::optional<std::optional<transport::WsMessage>>>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto r = co_await (receiver.recv() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 1) {
          if (aborted(std::get<1>(r))) co_return std::optional<std::optional<transport::WsMessage>>(std::in_place);
          co_return std::optional<std::optional<transport::WsMessage>>{};
        }
        co_return std::optional<std::optional<transport::WsMessage>>(std::move(std::get<0>(r)));
      },
      asio::use_awaitable);
  co_return std::move(*out);
}

// StopTask stops a task where it runs when the scope is left before the task
// ended, however it is left.
struct StopTask {
  asio::any_io_executor strand;
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  bool ended = false;
  ~StopTask() {
    if (!ended) asio::post(strand, [s = signal] { s->emit(asio::cancellation_type::terminal); });
  }
};
}  // namespace

// The connect runs as a task of its own that the bound can leave behind: a
// name lookup takes no cancellation, and waiting for it to notice would
// stretch the bound to the system resolver's own time-outs.
asio::awaitable<Result<transport::WsStream>> connect_tls_websocket_bounded(std::string host, uint16_t port, std::string path,
                                                                std::optional<std::string> sni_name,
                                                                transport::TlsFingerprint fingerprint,
                                                                std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  using Outcome = std::variant<Result<transport::WsStream>, std::exception_ptr>;
  auto ex = co_await asio::this_coro::executor;
  StopTask task{async::own_strand(ex)};
  auto [done_tx, done_rx] = async::oneshot<Outcome>();
  asio::co_spawn(
      task.strand,
      [host, port, path, sni_name, fingerprint, tx = std::move(done_tx)]() mutable -> asio::awaitable<void> {
        try {
          tx.send(Outcome(co_await transport::connect_tls_websocket(host, port, path, sni_name, fingerprint, stats::ws_metrics())));
        } catch (...) {
          tx.send(Outcome(std::current_exception()));
        }
      },
      asio::bind_cancellation_slot(task.signal->slot(), [keep = task.signal](std::exception_ptr) {}));
  // The race itself runs on a strand, like every race here.
  auto r = co_await asio::co_spawn(
      async::serial_executor(ex),
      [&]() -> asio::awaitable<std::variant<std::optional<Outcome>, TimerEnd>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        co_return co_await (done_rx.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      },
      asio::use_awaitable);
  if (r.index() == 0 && std::get<0>(r)) {
    task.ended = true;
    Outcome& done = *std::get<0>(r);
    if (done.index() == 1) std::rethrow_exception(std::get<1>(done));
    co_return std::move(std::get<0>(done));
  }
  if (r.index() == 0 || aborted(std::get<1>(r)))
    co_return Error(fmt::format("Connecting to {} was cancelled", endpoint_text(host, port)));
  co_return Error(fmt::format("Timed out connecting to {} after {}", endpoint_text(host, port), describe(limit)));
}

asio::awaitable<Result<transport::WsStream>> connect_tls_websocket_relocatable(
    std::string host, uint16_t port, std::string path, std::optional<std::string> sni_name,
    transport::TlsFingerprint fingerprint, std::optional<async::Relocation> relocation) {
  auto home = co_await asio::this_coro::executor;
  if (!relocation || relocation->spare == home)
    co_return co_await connect_tls_websocket_bounded(std::move(host), port, std::move(path), std::move(sni_name),
                                                     fingerprint);
  // The socket takes the executor of the task that opens it.
  auto open = [&]() -> asio::awaitable<std::optional<Result<transport::WsStream>>> {
    co_return co_await connect_tls_websocket_bounded(std::move(host), port, std::move(path), std::move(sni_name),
                                                     fingerprint);
  };
  const auto strand = async::relocatable_strand(home, std::move(*relocation));
  auto ws = co_await asio::co_spawn(strand, open, asio::use_awaitable);
  co_return std::move(*ws);
}

namespace {

Error core_error(const CoreError& e) { return Error(e.display()); }

crypto::PublicKey to_key(const Bytes& b) {
  crypto::PublicKey k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

}  // namespace

asio::awaitable<Result<crypto::RatchetState>> client_handshake(
    TunnelKind kind, const transport::WsSender& sender, transport::WsReceiver& receiver, crypto::IdentityKeyPair identity,
    const crypto::X3DHPublicBundle& bundle, const std::optional<config::ServerIdentityConfig>& server_identity,
    std::string host, uint16_t port, std::chrono::milliseconds reply_timeout) {
  const char* target = log_target(kind);
  const bool dns = kind == TunnelKind::Dns;
  // The DNS connection words its Hello and ServerHello failures as the multiplexed tunnel does.
  const bool mux = kind == TunnelKind::Multiplexed || dns;
  const bool quiet = kind == TunnelKind::Multiplexed || dns;  // no debug trail of the steps

  // 1. Key material: a fresh ephemeral key; the identity's X25519 form.
  crypto::X25519KeyPair ephemeral = crypto::generate_x25519_pair();
  crypto::PublicKey identity_x25519 = crypto::identity_public_x25519(identity);

  // 2. Hello.
  auto hello = HandshakeMessage::client_hello(ephemeral.public_key, identity_x25519).to_json();
  if (!hello) {
    if (dns) co_return std::move(hello).error().context("Failed to serialize Hello");
    co_return mux ? std::move(hello).error() : std::move(hello).error().context("Failed to serialize Hello message");
  }
  if (auto sent = sender.send(transport::WsMessage::binary(std::move(*hello))); !sent)
    co_return std::move(sent).error().context(mux ? "Failed to send Hello" : "Failed to send Hello message");
  if (!quiet) LOG_DEBUG(target, "Sent X3DH Hello message");

  // 3. The reply: the first data message; pings and pongs are not answers, and
  // do not extend the wait (the server's pongs to our pings come every 10 s).
  const auto deadline = std::chrono::steady_clock::now() + reply_timeout;
  std::optional<HandshakeMessage::ServerHello> server_hello;
  while (!server_hello) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto item = co_await recv_within(receiver, std::max(left, std::chrono::milliseconds(0)));
    if (!item) {
      if (dns) co_return Error(fmt::format("No ServerHello within {} ms", reply_timeout.count()));
      co_return Error(fmt::format("No handshake reply from server within {}", describe(reply_timeout)));
    }
    if (!*item) co_return Error(dns ? "DNS WebSocket closed during handshake" : "WebSocket closed during handshake");
    transport::WsMessage& m = **item;
    switch (m.kind) {
      case transport::WsMessage::Kind::Ping:
      case transport::WsMessage::Kind::Pong:
        continue;
      case transport::WsMessage::Kind::Close:
        if (dns) co_return Error("Expected binary message during handshake");
        co_return Error(mux ? "WebSocket closed during handshake" : "Expected binary message during handshake");
      case transport::WsMessage::Kind::Text:
        if (mux && !dns) co_return Error(fmt::format("Unexpected message during handshake: {}", m.debug()));
        co_return Error("Expected binary message during handshake");
      case transport::WsMessage::Kind::Binary:
        break;
    }
    auto parsed = HandshakeMessage::from_json(m.data);
    if (!parsed)
      co_return std::move(parsed).error().context(mux ? "Failed to parse ServerHello" : "Failed to parse ServerHello message");
    if (auto* sh = parsed->get<HandshakeMessage::ServerHello>()) {
      server_hello = *sh;
    } else if (dns) {
      co_return Error("Unexpected handshake message from server");
    } else if (!mux) {
      co_return Error("Unexpected handshake message type from server");
    } else if (auto* err = parsed->get<HandshakeMessage::Error>()) {
      co_return Error(fmt::format("Server rejected handshake: {} (code {})", err->message, err->code));
    } else {
      co_return Error(fmt::format("Unexpected server response: {}", parsed->fmt_debug()));
    }
  }
  if (!quiet) LOG_DEBUG(target, "Received ServerHello with ephemeral key");

  // 4. The server's keys from its ServerHello (the relay and the DNS
  // connection use the bundle's instead: those keys decide who can answer).
  const auto& sh = *server_hello;
  const bool keys_from_bundle = kind == TunnelKind::Relay || dns;
  if (!keys_from_bundle) {
    const bool v = kind == TunnelKind::FullTunnel;
    if (sh.identity_key.size() != 32)
      co_return Error(v ? "Server identity key has invalid length" : "Server identity key wrong length");
    if (sh.signed_prekey.size() != 32)
      co_return Error(v ? "Server signed prekey has invalid length" : "Server signed prekey wrong length");
    if (sh.prekey_signature.size() != 64)
      co_return Error(v ? "Prekey signature has invalid length" : "Prekey signature wrong length");
    crypto::Signature signature{};
    std::copy(sh.prekey_signature.begin(), sh.prekey_signature.end(), signature.begin());
    auto checked = crypto::verify_prekey_signature(to_key(sh.identity_key), to_key(sh.signed_prekey), signature);
    if (!checked) {
      const auto& e = checked.error();
      if (e.kind == crypto::PrekeyCheckError::Kind::InvalidIdentityKey)
        co_return Error(fmt::format("Invalid server identity key: {}", e.message));
      co_return Error(fmt::format("Invalid prekey signature: {}", e.message));
    }
    if (v) LOG_DEBUG(target, "Server prekey signature verified");
  }

  // 5. Server identity.
  if (server_identity) {
    const auto& cfg = *server_identity;
    std::string host_port = fmt::format("{}:{}", host, port);
    auto known = KnownHosts::load(cfg.known_hosts_file);
    if (!known) {
      // Carry on as with an empty list; the file itself is left alone.
      const auto& chain = known.error().chain();
      LOG_WARN("kavlo::identity_verification", "{}: {}", chain.front(), chain.back());
      known = KnownHosts{};
    }
    crypto::PublicKey checked_key = kind == TunnelKind::Relay ? bundle.identity_key : to_key(sh.identity_key);
    auto result = verify_server_identity(cfg.fingerprint, cfg.trust_on_first_use, cfg.strict_mode, *known, host_port,
                                         checked_key);
    const auto status = result.status.kind;
    if (!quiet) {
      if (status == IdentityStatusKind::Verified) LOG_INFO(target, "Server identity verified");
      if (status == IdentityStatusKind::NewServer && result.trusted)
        LOG_INFO(target, "New server identity, accepting (TOFU mode)");
    }
    if (status == IdentityStatusKind::NewServer && result.trusted) {
      (void)pin_server(cfg.known_hosts_file, host_port, server_fingerprint(checked_key));  // a failed save is not fatal
    }
    // Every kind, the multiplexed tunnel included, rejects a mismatch and an
    // untrusted server under `strict`: a pin that does not stop a changed key
    // would be no pin at all.
    if (status == IdentityStatusKind::Mismatch) {
      if (cfg.strict)
        co_return Error(fmt::format("Server identity mismatch! Expected {}, got {}. Connection rejected.",
                                    result.status.expected, result.status.actual));
      LOG_WARN(target, "Server identity mismatch, but continuing (non-strict mode)");
    }
    if (!result.trusted && cfg.strict) co_return Error("Server identity verification failed");
  }

  // 6. X3DH.
  crypto::X3DHPublicBundle used = bundle;
  if (!keys_from_bundle) {
    used.identity_key = to_key(sh.identity_key);
    used.signed_prekey = to_key(sh.signed_prekey);
    std::copy(sh.prekey_signature.begin(), sh.prekey_signature.end(), used.prekey_signature.begin());
    used.one_time_prekey.reset();
  }
  auto x3dh = crypto::x3dh_initiate(identity, ephemeral, used);
  if (!x3dh) co_return core_error(x3dh.error()).context("X3DH key agreement failed");
  if (!quiet) LOG_DEBUG(target, "X3DH shared secret derived successfully");

  // 7. The ratchet, as the initiator.
  crypto::RatchetState state = crypto::ratchet_init_initiator(x3dh->shared_secret);
  if (!quiet) LOG_INFO(target, "Double Ratchet initialized as Alice (initiator)");
  co_return state;
}

}  // namespace kavlo::session
