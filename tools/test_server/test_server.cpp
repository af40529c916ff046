/*
 * Runs the test server's TLS and WebSocket front end. start checks the listen address, prepares
 * the certificate, keys and ALPN callback, binds, then runs one acceptor runtime plus one
 * single-threaded runtime per worker. accept_loop deals each socket round robin onto a strand of
 * one worker, where session does the TLS handshake and the HTTP upgrade, records the connection,
 * answers 101 and hands the WebSocket to the test's handler or to serve_protocol. serve_protocol
 * answers the X3DH Hello and then routes by path to the DNS, tun, mux or relay session, or falls
 * back to encrypted echo. stop halts all runtimes and joins their threads before dropping their
 * pending work.
 */
#include "test_server.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "client/transport/tls_boring.hpp"
#include "core/crypto/ratchet_responder.hpp"
#include "core/protocol/handshake.hpp"
#include "server_keys.hpp"
#include "core/log.hpp"
#include "tls_identity.hpp"
#include "tun_forward.hpp"

namespace kavlo::test_server {

using tcp = asio::ip::tcp;
using transport::WsMessage;
using transport::WsStream;

namespace {

constexpr const char* kTarget = "kavlo::test_server";
// The size is checked before each read, so a request without its blank line can grow to 16384 +
// 4096 = 20480 bytes before it is refused.
constexpr size_t kMaxRequest = 16 * 1024;

std::string lower(std::string_view s) {
  std::string o(s);
  // tolower takes an unsigned char value, hence the cast; a negative char would be undefined.
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // as_tuple turns a timer error into a value, so a cancelled wait returns instead of throwing.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// next_data reads up to the next Binary or Text message; nullopt when the connection ends.
asio::awaitable<std::optional<WsMessage>> next_data(WsStream& ws) {
  // Pings, pongs and any other kinds are skipped; a failed read or an empty result ends the
  // connection like a Close.
  for (;;) {
    auto m = co_await ws.read();
    if (!m || !*m) co_return std::nullopt;
    auto kind = (*m)->kind;
    if (kind == WsMessage::Kind::Close) co_return std::nullopt;
    if (kind == WsMessage::Kind::Binary || kind == WsMessage::Kind::Text) co_return std::move(**m);
  }
}

asio::awaitable<void> send_json(WsStream& ws, const protocol::HandshakeMessage& m) {
  auto json = m.to_json();
  // A message that cannot be serialized is not sent, and the result of the write is discarded.
  if (!json) co_return;
  const auto msg = WsMessage::binary(std::move(*json));
  (void)co_await ws.write(msg);
}

// accept_upgrade reads and checks the client's request; the bytes read past it are returned too.
asio::awaitable<Result<std::pair<ConnInfo, Bytes>>> accept_upgrade(transport::TlsStream& tls) {
  Bytes buf;
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    if (buf.size() > kMaxRequest) co_return Error("request too large");
    uint8_t chunk[4096];
    auto n = co_await tls.read_some(chunk);
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return Error("closed before the upgrade");
    buf.insert(buf.end(), chunk, chunk + *n);
    // The whole buffer is searched each time, so a terminator split across two reads is still
    // found.
    end = as_chars(buf).find("\r\n\r\n");
  }
  ConnInfo info;
  info.request = std::string(as_chars(buf).substr(0, end + 4));
  // Bytes read past the blank line already belong to the WebSocket and are handed on to it.
  Bytes rest(buf.begin() + static_cast<std::ptrdiff_t>(end + 4), buf.end());

  std::string_view head(info.request);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::string key;
  bool upgrade = false;
  // 13 is "GET " plus " HTTP/1.1": "GET /mux HTTP/1.1" has 17 characters and gives substr(4, 4) =
  // "/mux"; requiring more than 13 keeps the path non-empty.
  if (line.substr(0, 4) == "GET " && line.size() > 13 && line.substr(line.size() - 9) == " HTTP/1.1")
    info.path = std::string(line.substr(4, line.size() - 13));
  // The head ends in "\r\n\r\n", so the last pass sees an empty line and leaves rest_h empty.
  // Lines without a colon are ignored, header names are matched case-insensitively, and the key
  // value is kept as sent.
  for (std::string_view rest_h = head.substr(eol + 2); !rest_h.empty();) {
    size_t e = rest_h.find("\r\n");
    std::string_view h = rest_h.substr(0, e);
    rest_h = rest_h.substr(e + 2);
    size_t c = h.find(':');
    if (c == std::string_view::npos) continue;
    std::string name = lower(h.substr(0, c));
    std::string_view value = h.substr(c + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "sec-websocket-key") key = std::string(value);
    if (name == "upgrade" && lower(value) == "websocket") upgrade = true;
  }
  // A missing path, key or websocket Upgrade header each gets the same 400 answer.
  if (info.path.empty() || key.empty() || !upgrade) {
    (void)co_await tls.write_all(as_bytes("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"));
    co_return Error("not a WebSocket upgrade");
  }
  info.accept_key = transport::websocket_accept_key(key);
  co_return std::make_pair(std::move(info), std::move(rest));
}

// Runtime is an io_context whose pending work can be dropped ahead of its
// destruction: a multiplexed session spans two runtimes, so each one's
// leftovers refer to the other's strands, and all must be dropped before any
// is destroyed.
bool in_benchmark_space(const asio::ip::address& a) {
  if (!a.is_v4()) return false;
  auto b = a.to_v4().to_bytes();
  return b[0] == 198 && (b[1] & 0xFE) == 18;
}

struct Runtime : asio::io_context {
  using asio::io_context::io_context;
  // io_context::shutdown destroys handlers that were never invoked, without running them.
  void drop_pending() { shutdown(); }
};

}  // namespace

struct TestServer::Impl {
  Options opts;
  std::optional<crypto::X3dhResponderKeys> keys;
  std::optional<crypto::IdentityKeyPair> other_identity;
  // Before the workers: their sessions' leftovers hold queues of the forwarder.
  std::unique_ptr<TunForwarder> forwarder;
  // One runtime per serving thread, connections dealt out in turn: all of a
  // connection's work stays on one thread, and nothing hands a frame across.
  std::vector<std::unique_ptr<Runtime>> workers;
  // The workers' loops, where streams read and seal: the reads, the ratchet
  // and TLS work side by side.
  std::optional<async::Workers> loops;
  // Round-robin counter over workers, advanced once per accept.
  std::atomic<size_t> next_worker{0};
  Runtime ioc{1};  // the acceptor's
  tcp::acceptor acceptor{ioc};
  bssl::UniquePtr<SSL_CTX> ctx;
  std::vector<std::thread> threads;
  // Guards conns, which the serving threads append to and connections() copies.
  mutable std::mutex mu;
  std::vector<ConnInfo> conns;
  // Lets a second stop, such as the one from the destructor, return at once.
  bool stopped = false;
  TunPool tun_pool;

  asio::awaitable<void> session(tcp::socket socket) {
    SSL* ssl = SSL_new(ctx.get());
    if (!ssl) co_return;
    SSL_set_accept_state(ssl);
    std::string alpn_offer;
    // The ALPN callback in start finds this string through the SSL's app data and stores the
    // client's offer in it; it lives on this coroutine frame, which outlasts the handshake.
    SSL_set_app_data(ssl, &alpn_offer);
    transport::TlsStream tls(std::move(socket), ssl);
    if (!co_await tls.handshake()) co_return;  // e.g. the client refused our certificate
    auto upgraded = co_await accept_upgrade(tls);
    if (!upgraded) co_return;
    auto& [info, rest] = *upgraded;
    info.alpn_offer = alpn_offer;
    if (const char* sni = SSL_get_servername(tls.ssl(), TLSEXT_NAMETYPE_host_name)) info.sni = sni;
    // The 503 comes before the connection is recorded, so refused upgrades never show up in
    // connections().
    if (opts.dns.enabled && ends_with(info.path, "/dns") && opts.dns.control->refuse_upgrades) {
      (void)co_await tls.write_all(as_bytes("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"));
      co_return;
    }
    {
      // Recorded before the answer, so a client that got its 101 finds itself listed.
      std::lock_guard g(mu);
      conns.push_back(info);
    }
    std::string reply = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
        info.accept_key);
    if (!co_await tls.write_all(as_bytes(reply))) co_return;
    WsStream ws(std::move(tls), transport::WsRole::Server, std::move(rest));
    // A test handler replaces the whole protocol, handshake included.
    if (opts.handler)
      co_await opts.handler(ws, info);
    else
      co_await serve_protocol(ws, info);
  }

  // serve_protocol answers the client's Hello and then echoes every encrypted
  // message back under the server's side of the ratchet.
  asio::awaitable<void> serve_protocol(WsStream& ws, const ConnInfo& info) {
    using protocol::HandshakeMessage;
    auto first = co_await next_data(ws);
    if (!first) co_return;
    auto parsed = HandshakeMessage::from_json(first->data);
    const HandshakeMessage::Hello* hello = parsed ? parsed->get<HandshakeMessage::Hello>() : nullptr;
    // Both Hello keys must be present and exactly 32 bytes; anything else gets a JSON Error with
    // code 400 and the connection ends.
    if (!hello || !hello->ephemeral_key || hello->ephemeral_key->size() != 32 || !hello->identity_key ||
        hello->identity_key->size() != 32) {
      co_await send_json(ws, HandshakeMessage(HandshakeMessage::Error{400, "Expected a Hello with X3DH keys"}));
      co_return;
    }
    if (opts.withhold_reply) {
      // Reads and discards the client's messages until the connection ends, so the Hello never
      // gets an answer.
      while (co_await next_data(ws)) {
      }
      co_return;
    }
    if (opts.reply_delay.count() > 0) co_await sleep_for(opts.reply_delay);

    // The multiplexed and full tunnels never use the one-time prekey; the relay and DNS paths do.
    bool use_one_time = !ends_with(info.path, "/mux") && !ends_with(info.path, "/tun");
    crypto::PublicKey client_identity{}, client_ephemeral{};
    std::copy(hello->identity_key->begin(), hello->identity_key->end(), client_identity.begin());
    std::copy(hello->ephemeral_key->begin(), hello->ephemeral_key->end(), client_ephemeral.begin());
    crypto::SecretKey shared = crypto::x3dh_respond(*keys, client_identity, client_ephemeral, use_one_time);

    HandshakeMessage::ServerHello sh;
    auto eph = crypto::generate_x25519_pair();
    sh.ephemeral_key.assign(eph.public_key.begin(), eph.public_key.end());
    sh.signed_prekey.assign(keys->signed_prekey.public_key.begin(), keys->signed_prekey.public_key.end());
    // With present_other_identity, the prekey is signed afresh by the other identity, so its
    // signature verifies under the key that is presented, even though that key is not the server's
    // real one.
    const crypto::IdentityKeyPair& presented = other_identity ? *other_identity : keys->identity;
    crypto::Signature sig =
        other_identity ? crypto::sign_prekey(presented, keys->signed_prekey.public_key) : keys->prekey_signature;
    sh.prekey_signature.assign(sig.begin(), sig.end());
    sh.identity_key.assign(presented.verifying_key().begin(), presented.verifying_key().end());
    co_await send_json(ws, HandshakeMessage(sh));

    // Routing order matters: DNS, tun, mux, then relay for any other path. With sessions enabled
    // but DNS disabled, a "/dns" path skips the relay test and falls through to echo.
    auto session = crypto::RatchetResponder::init(shared);
    if (opts.dns.enabled && ends_with(info.path, "/dns")) {
      co_await serve_dns_session(ws, std::move(session), opts.dns);
      co_return;
    }
    if (opts.tun.enabled && ends_with(info.path, "/tun")) {
      co_await serve_tun_session(ws, session, opts.tun, tun_pool, forwarder.get());
      co_return;
    }
    if (opts.sessions.enabled && ends_with(info.path, "/mux")) {
      co_await serve_mux_session(ws, std::move(session), opts.sessions, *loops);
      co_return;
    }
    if (opts.sessions.enabled && !ends_with(info.path, "/tun") && !ends_with(info.path, "/dns")) {
      co_await serve_relay_session(ws, std::move(session), opts.sessions, *loops);
      co_return;
    }
    // Each binary message is decrypted and echoed back under the same msg_type; non-binary,
    // malformed or undecryptable messages are skipped without a reply.
    int echoed = 0;
    while (auto m = co_await next_data(ws)) {
      if (m->kind != WsMessage::Kind::Binary) continue;
      auto rm = protocol::RatchetMessage::deserialize(m->data);
      if (!rm) continue;
      auto plain = session.decrypt(*rm);
      if (!plain) {
        LOG_DEBUG(kTarget, "test server: decrypt failed: {}", plain.error().display());
        continue;
      }
      auto reply = session.encrypt(*plain, rm->header.msg_type);
      if (!reply) continue;
      auto bytes = reply->serialize();
      if (!bytes) continue;
      const auto out = WsMessage::binary(std::move(*bytes));
      auto queued = co_await ws.write_later(out);  // sent before the next wait for the client
      if (!queued) co_return;
      // echoed is at least 1 here, so the default of -1 never matches. The flush sends the final
      // echo before TCP is dropped.
      if (++echoed == opts.close_after_messages) {
        (void)co_await ws.flush();
        ws.close_transport();  // mid-stream, without a close frame
        co_return;
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // The worker is picked before the accept, so the socket is created on that worker's strand:
      // with 3 workers, the counter values 0, 1, 2, 3 pick workers 0, 1, 2, 0.
      auto& worker = *workers[next_worker++ % workers.size()];
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(worker), asio::as_tuple(asio::use_awaitable));
      // Closing the acceptor aborts the pending accept and ends the loop; any other accept error
      // just moves on to the next accept.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      // Failure to set TCP_NODELAY is ignored; ec is reassigned on the next accept.
      socket.set_option(asio::ip::tcp::no_delay(true), ec);
      auto ex = socket.get_executor();
      // The session runs on the socket's executor, the worker strand, so all of a connection's
      // work stays on that worker.
      asio::co_spawn(ex, session(std::move(socket)), asio::detached);
    }
  }
};

TestServer::TestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestServer::~TestServer() { stop(); }

Result<std::unique_ptr<TestServer>> TestServer::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  boost::system::error_code ec;
  // listen_host must be an IP literal; a host name fails to parse and is refused.
  auto addr = asio::ip::make_address(impl->opts.listen_host, ec);
  // Tests and demos stay on this machine, or in benchmark space (198.18.0.0/15)
  // between network namespaces of their own.
  if (ec || !(addr.is_loopback() || in_benchmark_space(addr)))
    return Error(fmt::format("listen address must be a loopback address: {}", impl->opts.listen_host));
  // The certificate is made to name this exact address, so clients that verify by IP accept it.
  if (auto r = ensure_tls_identity(impl->opts.state_dir, addr.to_string()); !r) return std::move(r).error();
  auto ctx = make_server_ctx(impl->opts.state_dir, impl->opts.tls12_only);
  if (!ctx) return std::move(ctx).error();
  impl->ctx.reset(*ctx);
  auto keys = load_or_create_keys(impl->opts.state_dir);
  if (!keys) return std::move(keys).error();
  impl->keys.emplace(std::move(*keys));
  // A fresh identity each start, so it never matches the stored one.
  if (impl->opts.present_other_identity) impl->other_identity.emplace(crypto::generate_identity());
  // Note the client's offer and select nothing: a client must cope with that.
  SSL_CTX_set_alpn_select_cb(
      impl->ctx.get(),
      [](SSL* ssl, const uint8_t**, uint8_t*, const uint8_t* in, unsigned len, void*) {
        if (auto* offer = static_cast<std::string*>(SSL_get_app_data(ssl)))
          offer->assign(reinterpret_cast<const char*>(in), len);
        // NOACK selects no protocol and lets the handshake continue.
        return SSL_TLSEXT_ERR_NOACK;
      },
      nullptr);

  // Port 0 lets the system choose one; port() reports it afterwards.
  tcp::endpoint ep(addr, impl->opts.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return transport::system_error(ec).context(fmt::format("Failed to listen on {}", impl->opts.listen_host));

  if (impl->opts.tun.device) {
    auto f = TunForwarder::open(*impl->opts.tun.device, impl->opts.tun.open_device);
    if (!f) return std::move(f).error();
    impl->forwarder = std::move(*f);
  }

  // Queued now, it runs once the acceptor's thread starts below.
  asio::co_spawn(impl->ioc, impl->accept_loop(), asio::detached);
  Impl* raw = impl.get();
  // hardware_concurrency may return 0, and max then gives 2 threads.
  unsigned n = impl->opts.threads ? impl->opts.threads : std::max(2u, std::thread::hardware_concurrency());
  std::vector<asio::any_io_executor> loops;
  for (unsigned i = 0; i < n; ++i) {
    impl->workers.push_back(std::make_unique<Runtime>(1));
    loops.push_back(impl->workers.back()->get_executor());
  }
  impl->loops.emplace(std::move(loops));
  impl->threads.emplace_back([raw] { raw->ioc.run(); });
  for (auto& w : impl->workers) {
    Runtime* ctx = w.get();
    impl->threads.emplace_back([ctx] {
      // The work guard keeps an idle worker's run() from returning until stop() stops the runtime.
      auto work = asio::make_work_guard(*ctx);
      ctx->run();
    });
  }
  LOG_DEBUG(kTarget, "test server listening on port {}", impl->acceptor.local_endpoint().port());
  return std::unique_ptr<TestServer>(new TestServer(std::move(impl)));
}

uint16_t TestServer::port() const {
  boost::system::error_code ec;
  // Reads the bound endpoint, so with port 0 it reports the one the system chose.
  return impl_->acceptor.local_endpoint(ec).port();
}

std::filesystem::path TestServer::cert_file() const { return cert_path(impl_->opts.state_dir); }

std::filesystem::path TestServer::bundle_file() const { return bundle_path(impl_->opts.state_dir); }

// keys was filled in by start, which fails if they cannot be loaded.
std::array<uint8_t, 32> TestServer::identity_key() const { return impl_->keys->identity.verifying_key(); }

std::vector<ConnInfo> TestServer::connections() const {
  std::lock_guard g(impl_->mu);
  return impl_->conns;
}

void TestServer::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  impl_->ioc.stop();
  for (auto& w : impl_->workers) w->stop();
  // Every thread is joined first, so no handler is running while the forwarder is stopped and
  // pending work is dropped.
  for (auto& t : impl_->threads) t.join();
  if (impl_->forwarder) impl_->forwarder->stop();
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  // Workers drop first, then the acceptor's runtime, then the forwarder, after all of them have
  // stopped running.
  for (auto& w : impl_->workers) w->drop_pending();
  impl_->ioc.drop_pending();
  if (impl_->forwarder) impl_->forwarder->drop_pending();
}

}  // namespace kavlo::test_server
