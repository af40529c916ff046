#include "client/transport/tls_boring.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/async/strand.hpp"
#include "core/endpoint_text.hpp"
#include "core/log.hpp"

namespace kavlo::transport {

namespace {

constexpr const char* kTarget = "kavlo::tls_boring";
constexpr const char* kOuterContext = "Failed to establish Chrome-fingerprinted TLS connection";

std::string lib_error() {
  uint32_t err = ERR_peek_last_error();
  std::string text = "unknown TLS library error";
  if (err != 0) {
    char buf[256];
    ERR_error_string_n(err, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxDeleter>;

// TrustStore names what verification trusts: the default locations, and what
// they held when read. Reading a system bundle costs milliseconds, so a context
// is made once per trust store instead of once per connection; a file replaced
// or rewritten (a new inode, size or time) is read again.
struct TrustStore {
  std::string file, dir;  // empty: that location does not exist
  std::string stamp;

  static TrustStore current() {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    if (!file) file = kDefaultCertFile;
    if (!dir) dir = kDefaultCertDir;
    TrustStore t;
    // Like the library's default paths: a location that does not exist adds nothing.
    auto look = [&t](const char* path, std::string& out) {
      struct stat st{};
      if (::stat(path, &st) != 0) return;
      out = path;
      t.stamp += fmt::format("{}:{}:{}:{}.{}:{}.{};", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                             st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    };
    look(file, t.file);
    look(dir, t.dir);
    return t;
  }
  bool operator==(const TrustStore&) const = default;
};

Result<CtxPtr> make_client_ctx(const TrustStore& trust) {
  CtxPtr ctx(SSL_CTX_new(TLS_method()));
  if (!ctx) return Error(lib_error()).context("Failed to create SSL connector");
  if (!SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) ||
      !SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION))
    return Error(lib_error());
  static const uint8_t kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn) != 0) return Error(lib_error());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!trust.file.empty() || !trust.dir.empty()) {
    if (!SSL_CTX_load_verify_locations(ctx.get(), trust.file.empty() ? nullptr : trust.file.c_str(),
                                       trust.dir.empty() ? nullptr : trust.dir.c_str()))
      return Error(lib_error());
  }
  return ctx;
}

// client_ctx is the context for the current trust store; every connection
// takes its own reference.
Result<std::shared_ptr<SSL_CTX>> client_ctx() {
  static std::mutex mu;
  static std::optional<TrustStore> made_for;
  static std::shared_ptr<SSL_CTX> made;
  TrustStore trust = TrustStore::current();
  std::lock_guard lock(mu);
  if (made && made_for == trust) return made;
  auto ctx = make_client_ctx(trust);
  if (!ctx) return std::move(ctx).error();
  made = std::shared_ptr<SSL_CTX>(ctx->release(), CtxDeleter{});
  made_for = std::move(trust);
  return made;
}

// make_client_ssl: steps shared by both paths; `fingerprinted` chooses the error contexts.
Result<SSL*> make_client_ssl(const std::string& verify_name, bool fingerprinted) {
  ERR_clear_error();
  auto ctx = client_ctx();
  if (!ctx) return std::move(ctx).error();

  // The connection keeps its own reference to the context.
  SSL* ssl = SSL_new(ctx->get());
  auto fail = [&](std::string text) -> Error {
    if (ssl) SSL_free(ssl);
    Error e(std::move(text));
    return fingerprinted ? std::move(e).context("Failed to configure SSL") : e;
  };
  if (!ssl) return fail(lib_error());
  SSL_set_connect_state(ssl);
  // Nothing asks for the configuration after the handshake: a connection
  // that lives long does not keep it.
  SSL_set_shed_handshake_config(ssl, 1);
  std::string name = strip_brackets(verify_name);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(name, ec);
  if (!ec) {
    // An address literal: no SNI, and the certificate must name the address.
    int ok = 0;
    if (addr.is_v4()) {
      auto b = addr.to_v4().to_bytes();
      ok = X509_VERIFY_PARAM_set1_ip(param, b.data(), b.size());
    } else {
      auto b = addr.to_v6().to_bytes();
      ok = X509_VERIFY_PARAM_set1_ip(param, b.data(), b.size());
    }
    if (!ok) return fail(lib_error());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, 0);
    if (!SSL_set_tlsext_host_name(ssl, name.c_str()) ||
        !X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()))
      return fail(lib_error());
  }
  return ssl;
}

// tls_handshake: the TLS handshake both paths share, with each path's log lines and error contexts.
asio::awaitable<Result<TlsStream>> tls_handshake(tcp::socket socket, std::string host,
                                                 std::optional<std::string> sni_name, bool fingerprinted) {
  std::string verify_name = sni_name ? *sni_name : host;
  auto ssl = make_client_ssl(verify_name, fingerprinted);
  if (!ssl) co_return std::move(ssl).error();
  if (fingerprinted)
    LOG_DEBUG(kTarget, "TLS config created with ALPN: http/1.1, TLS 1.3 only, SNI: {}", verify_name);
  else
    LOG_DEBUG(kTarget, "Standard TLS config created with ALPN: http/1.1, TLS 1.3 only, SNI: {}", verify_name);
  TlsStream stream(std::move(socket), *ssl);
  auto hs = co_await stream.handshake();
  if (!hs) {
    stream.close();
    co_return fingerprinted ? std::move(hs).error().context("TLS handshake failed") : std::move(hs).error();
  }
  if (fingerprinted)
    LOG_DEBUG(kTarget, "TLS handshake completed successfully");
  else
    LOG_DEBUG(kTarget, "Standard TLS handshake completed successfully");
  co_return std::move(stream);
}

}  // namespace

Error system_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return Error::from_errno(ec.value());
  return Error(ec.message());
}

std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  asio::ip::make_address(strip_brackets(host), ec);
  return !ec;
}

Result<void> enable_tcp_keepalive(tcp::socket& socket) {
  int fd = socket.native_handle();
  int on = 1, idle = 60, interval = 10;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) {
    Error e = Error::from_errno(errno).context("Failed to set TCP keepalive");
    boost::system::error_code ignored;
    socket.close(ignored);
    return e;
  }
  return Result<void>{};
}

asio::awaitable<Result<TlsStream>> connect_tls_standard(tcp::socket socket, std::string host,
                                                        std::optional<std::string> sni_name) {
  co_return co_await tls_handshake(std::move(socket), std::move(host), std::move(sni_name), false);
}

asio::awaitable<Result<TlsStream>> connect_tls(std::string host, uint16_t port, std::optional<std::string> sni_name,
                                               TlsFingerprint fingerprint) {
  auto run = [&]() -> asio::awaitable<Result<TlsStream>> {
    auto ex = co_await asio::this_coro::executor;
    std::string address = endpoint_text(host, port);
    // One strand per connection: its SSL object is only ever entered from there.
    tcp::socket socket(async::own_strand(ex));

    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(strip_brackets(host), ec);
    if (!ec) {
      endpoints.emplace_back(literal, port);
    } else {
      tcp::resolver resolver(ex);
      auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                            asio::as_tuple(asio::use_awaitable));
      if (rec) co_return system_error(rec).context(fmt::format("Failed to connect to {}", address));
      for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    if (endpoints.empty())
      co_return Error("could not resolve to any address").context(fmt::format("Failed to connect to {}", address));
    boost::system::error_code last;
    bool connected = false;
    for (const auto& ep : endpoints) {
      boost::system::error_code ignored;
      socket.close(ignored);
      auto [cec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
      if (!cec) {
        connected = true;
        break;
      }
      last = cec;
    }
    if (!connected) co_return system_error(last).context(fmt::format("Failed to connect to {}", address));

    if (auto k = enable_tcp_keepalive(socket); !k) co_return std::move(k).error().context("Failed to enable TCP keepalive");
    // Every frame is a whole message someone waits for: send it now, not
    // after the peer's delayed acknowledgement of the last one.
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    if (fingerprint == TlsFingerprint::None) co_return co_await connect_tls_standard(std::move(socket), host, sni_name);
    co_return co_await tls_handshake(std::move(socket), host, sni_name, true);
  };
  auto r = co_await run();
  if (!r) co_return std::move(r).error().context(kOuterContext);
  co_return r;
}

}  // namespace kavlo::transport
