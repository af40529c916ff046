#include "test_server.hpp"

#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "client/tunnel/tls_boring.hpp"
#include "core/log.hpp"
#include "tls_identity.hpp"

namespace kavlo::test_server {

using tcp = asio::ip::tcp;
using tunnel::WsMessage;
using tunnel::WsStream;

namespace {

constexpr const char* kTarget = "kavlo::test_server";
constexpr size_t kMaxRequest = 16 * 1024;

std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// echo is the default handler: every data message comes straight back.
asio::awaitable<void> echo(WsStream& ws, const ConnInfo&) {
  for (;;) {
    auto m = co_await ws.read();
    if (!m || !*m) co_return;
    auto kind = (*m)->kind;
    if (kind == WsMessage::Kind::Binary || kind == WsMessage::Kind::Text) {
      if (!co_await ws.write(**m)) co_return;
    } else if (kind == WsMessage::Kind::Close) {
      co_return;
    }
  }
}

// read_upgrade reads the client's request and answers it; the bytes read past it are returned too.
asio::awaitable<Result<std::pair<ConnInfo, Bytes>>> accept_upgrade(tunnel::TlsStream& tls) {
  Bytes buf;
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    if (buf.size() > kMaxRequest) co_return Error("request too large");
    uint8_t chunk[4096];
    auto n = co_await tls.read_some(chunk);
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return Error("closed before the upgrade");
    buf.insert(buf.end(), chunk, chunk + *n);
    end = as_chars(buf).find("\r\n\r\n");
  }
  ConnInfo info;
  info.request = std::string(as_chars(buf).substr(0, end + 4));
  Bytes rest(buf.begin() + static_cast<std::ptrdiff_t>(end + 4), buf.end());

  std::string_view head(info.request);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::string key;
  bool upgrade = false;
  if (line.substr(0, 4) == "GET " && line.size() > 13 && line.substr(line.size() - 9) == " HTTP/1.1")
    info.path = std::string(line.substr(4, line.size() - 13));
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
  if (info.path.empty() || key.empty() || !upgrade) {
    (void)co_await tls.write_all(as_bytes("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"));
    co_return Error("not a WebSocket upgrade");
  }
  std::string reply = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
      tunnel::websocket_accept_key(key));
  if (auto w = co_await tls.write_all(as_bytes(reply)); !w) co_return std::move(w).error();
  co_return std::make_pair(std::move(info), std::move(rest));
}

}  // namespace

struct TestServer::Impl {
  Options opts;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  bssl::UniquePtr<SSL_CTX> ctx;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<ConnInfo> conns;
  bool stopped = false;

  asio::awaitable<void> session(tcp::socket socket) {
    SSL* ssl = SSL_new(ctx.get());
    if (!ssl) co_return;
    SSL_set_accept_state(ssl);
    std::string alpn_offer;
    SSL_set_app_data(ssl, &alpn_offer);
    tunnel::TlsStream tls(std::move(socket), ssl);
    if (!co_await tls.handshake()) co_return;  // e.g. the client refused our certificate
    auto upgraded = co_await accept_upgrade(tls);
    if (!upgraded) co_return;
    auto& [info, rest] = *upgraded;
    info.alpn_offer = alpn_offer;
    if (const char* sni = SSL_get_servername(tls.ssl(), TLSEXT_NAMETYPE_host_name)) info.sni = sni;
    {
      std::lock_guard g(mu);
      conns.push_back(info);
    }
    WsStream ws(std::move(tls), tunnel::WsRole::Server, std::move(rest));
    if (opts.handler)
      co_await opts.handler(ws, info);
    else
      co_await echo(ws, info);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      auto ex = socket.get_executor();
      asio::co_spawn(ex, session(std::move(socket)), asio::detached);
    }
  }
};

TestServer::TestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestServer::~TestServer() { stop(); }

Result<std::unique_ptr<TestServer>> TestServer::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  if (auto r = ensure_tls_identity(impl->opts.state_dir); !r) return std::move(r).error();
  auto ctx = make_server_ctx(impl->opts.state_dir, impl->opts.tls12_only);
  if (!ctx) return std::move(ctx).error();
  impl->ctx.reset(*ctx);
  // Note the client's offer and select nothing: a client must cope with that.
  SSL_CTX_set_alpn_select_cb(
      impl->ctx.get(),
      [](SSL* ssl, const uint8_t**, uint8_t*, const uint8_t* in, unsigned len, void*) {
        if (auto* offer = static_cast<std::string*>(SSL_get_app_data(ssl)))
          offer->assign(reinterpret_cast<const char*>(in), len);
        return SSL_TLSEXT_ERR_NOACK;
      },
      nullptr);

  boost::system::error_code ec;
  auto addr = asio::ip::make_address(impl->opts.listen_host, ec);
  if (ec) return Error(fmt::format("invalid listen address {}", impl->opts.listen_host));
  tcp::endpoint ep(addr, impl->opts.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return tunnel::system_error(ec).context(fmt::format("Failed to listen on {}", impl->opts.listen_host));

  asio::co_spawn(impl->ioc, impl->accept_loop(), asio::detached);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  LOG_DEBUG(kTarget, "test server listening on port {}", impl->acceptor.local_endpoint().port());
  return std::unique_ptr<TestServer>(new TestServer(std::move(impl)));
}

uint16_t TestServer::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

std::filesystem::path TestServer::cert_file() const { return cert_path(impl_->opts.state_dir); }

std::vector<ConnInfo> TestServer::connections() const {
  std::lock_guard g(impl_->mu);
  return impl_->conns;
}

void TestServer::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace kavlo::test_server
