// connect_tls_websocket against the test server over real TLS on loopback.

#include <regex>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "client/transport/websocket.hpp"
#include "client/transport/server_fixture.hpp"

namespace kavlo::transport {
namespace {

using namespace testing;

// connect opens a connection and drops it again (a stream must not outlive its io_context).
asio::awaitable<Result<void>> connect(std::string host, uint16_t port, std::optional<std::string> sni = std::nullopt,
                                   TlsFingerprint fp = TlsFingerprint::Chrome, std::string path = "/api/v1/ws") {
  // The stream is dropped at the end of this coroutine, inside the io_context that run_client
  // drives.
  auto ws = co_await connect_tls_websocket(host, port, path, sni, fp);
  if (!ws) co_return std::move(ws).error();
  co_return Result<void>{};
}

class ConnectorTest : public ServerFixture {};

// make_server_state gives `dir` the keys and certificate of a test server of its own.
bool make_server_state(const std::filesystem::path& dir) {
  test_server::Options o;
  o.state_dir = dir;
  auto server = test_server::TestServer::start(o);
  if (!server) return false;
  (*server)->stop();
  return true;
}

TEST_F(ConnectorTest, UpgradeRequestIsExactlyTheFiveHeadersInOrder) {
  start();
  uint16_t port = server_->port();
  for (int i = 0; i < 2; ++i) {
    auto r = run_client([&] { return connect("127.0.0.1", port); });
    ASSERT_TRUE(r) << r.error().report();
  }
  auto conns = server_->connections();
  ASSERT_EQ(conns.size(), 2u);
  // The header order is fixed. The key is 22 base64 characters plus "==", the encoding of 16
  // bytes.
  std::regex shape(
      "GET /api/v1/ws HTTP/1\\.1\r\n"
      "Host: 127\\.0\\.0\\.1:" + std::to_string(port) + "\r\n"
      "Connection: Upgrade\r\n"
      "Upgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: [A-Za-z0-9+/]{22}==\r\n"
      "\r\n");
  EXPECT_TRUE(std::regex_match(conns[0].request, shape)) << conns[0].request;
  EXPECT_TRUE(std::regex_match(conns[1].request, shape)) << conns[1].request;
  // Every other part of the two requests is the same, so only a fresh key can make them differ.
  EXPECT_NE(conns[0].request, conns[1].request) << "the key must be fresh for every connection";
  // Only "http/1.1" is offered, and a server that selects none is accepted.
  EXPECT_EQ(conns[0].alpn_offer, std::string("\x08http/1.1"));
}

// A name host sends itself as SNI, while an address host sends none. An explicit sni_name changes
// only TLS; it sends nothing when it is an address, which is then checked as an IP. The Host
// header keeps the host given and brackets IPv6.
TEST_F(ConnectorTest, ServerNameAndHostHeaderByAddressKind) {
  struct Case {
    std::string listen, host;
    std::optional<std::string> sni_name;
    std::optional<std::string> sni_sent;
    std::string host_header;
  };
  const Case cases[] = {
      {"127.0.0.1", "localhost", std::nullopt, "localhost", "localhost"},
      {"127.0.0.1", "127.0.0.1", std::nullopt, std::nullopt, "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1", "localhost", "localhost", "127.0.0.1"},  // name for TLS only
      {"127.0.0.1", "localhost", "127.0.0.1", std::nullopt, "localhost"},  // an address: no SNI, IP check
      {"::1", "::1", std::nullopt, std::nullopt, "[::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " sni=" + c.sni_name.value_or("-"));
    test_server::Options o;
    o.listen_host = c.listen;
    start(o);
    uint16_t port = server_->port();
    auto r = run_client([&] { return connect(c.host, port, c.sni_name, TlsFingerprint::None); });
    ASSERT_TRUE(r) << r.error().report();
    auto conns = server_->connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].sni, c.sni_sent);
    EXPECT_NE(conns[0].request.find("\r\nHost: " + c.host_header + ":" + std::to_string(port) + "\r\n"),
              std::string::npos)
        << conns[0].request;
    // Stopped so the next case can start a server on a different listen address.
    server_->stop();
  }
}

TEST_F(ConnectorTest, FailuresCarryTheirContexts) {
  start();
  uint16_t port = server_->port();
  TempDir other_state, empty;
  // A certificate of another server to trust instead of ours.
  ASSERT_TRUE(make_server_state(other_state.path()));
  // A port nobody listens on.
  uint16_t closed_port;
  {
    asio::io_context ioc;
    // Binding port 0 takes a free port. Closing the acceptor at the end of the block leaves it
    // unused for the connection-refused case.
    asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  // The outer context names Chrome for every fingerprint, including None, Firefox and Safari.
  // Fingerprinted handshakes add "TLS handshake failed" before the innermost error, and the
  // standard path does not.
  const std::string outer = "Failed to establish Chrome-fingerprinted TLS connection";
  struct Case {
    const char* name;
    std::optional<std::string> sni;
    TlsFingerprint fp;
    bool trust_other;
    uint16_t port;
    std::vector<std::string> chain_prefix;
    std::string innermost_has;
  };
  const Case cases[] = {
      {"untrusted certificate", std::nullopt, TlsFingerprint::Chrome, true, port,
       {outer, "TLS handshake failed"}, "CERTIFICATE_VERIFY_FAILED"},
      {"untrusted certificate, standard path", std::nullopt, TlsFingerprint::None, true, port, {outer},
       "CERTIFICATE_VERIFY_FAILED"},
      {"name mismatch", "other.test", TlsFingerprint::Firefox, false, port, {outer, "TLS handshake failed"},
       "CERTIFICATE_VERIFY_FAILED"},
      {"address not in certificate", "127.0.0.2", TlsFingerprint::Safari, false, port,
       {outer, "TLS handshake failed"}, "CERTIFICATE_VERIFY_FAILED"},
      {"connection refused", std::nullopt, TlsFingerprint::None, false, closed_port,
       {outer, "Failed to connect to 127.0.0.1:" + std::to_string(closed_port)}, "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trust store is either the other server's certificate or our server's, with an empty
    // directory alongside.
    trust(c.trust_other ? test_server::cert_path(other_state.path()) : server_->cert_file(), empty.path());
    auto r = run_client([&] { return connect("127.0.0.1", c.port, c.sni, c.fp); });
    ASSERT_FALSE(r);
    const auto& chain = r.error().chain();
    // The chain must be exactly the expected prefix plus one innermost entry.
    ASSERT_EQ(chain.size(), c.chain_prefix.size() + 1) << r.error().report();
    for (size_t i = 0; i < c.chain_prefix.size(); ++i) EXPECT_EQ(chain[i], c.chain_prefix[i]);
    EXPECT_NE(chain.back().find(c.innermost_has), std::string::npos) << chain.back();
  }
}

TEST_F(ConnectorTest, TrustStoreComesFromTheEnvironment) {
  start();
  uint16_t port = server_->port();
  // The certificate in a directory under its subject-hash name, as the library looks it up.
  TempDir hashed;
  {
    FILE* f = std::fopen(server_->cert_file().c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(cert, nullptr);
    // The lookup name is the subject hash in eight hex digits followed by ".0".
    auto name = fmt::format("{:08x}.0", X509_NAME_hash(X509_get_subject_name(cert)));
    X509_free(cert);
    std::filesystem::copy_file(server_->cert_file(), hashed.path() / name);
  }
  // A path that does not exist, so the other variable alone has to supply the certificate.
  const auto nowhere = state_.path() / "no-such-file";
  const struct {
    const char* name;
    std::filesystem::path file, dir;
    bool ok;
  } cases[] = {
      {"certificate file", server_->cert_file(), nowhere, true},
      {"certificate directory", nowhere, hashed.path(), true},
      {"neither holds it", nowhere, certs_.path(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("SSL_CERT_FILE", c.file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", c.dir.c_str(), 1);
    auto r = run_client([&] { return connect("127.0.0.1", port); });
    EXPECT_EQ(static_cast<bool>(r), c.ok) << (r ? "" : r.error().report());
    if (!r) {
      EXPECT_NE(r.error().chain().back().find("CERTIFICATE_VERIFY_FAILED"), std::string::npos);
    }
  }
}

// The trust store is read once, not per connection; a bundle replaced the way
// packages replace it (a new file renamed over the old) is read again, so trust
// taken away is gone from the next connection on.
TEST_F(ConnectorTest, AReplacedTrustStoreIsReadAgain) {
  start();
  uint16_t port = server_->port();
  TempDir other_state, trust_dir;
  ASSERT_TRUE(make_server_state(other_state.path()));
  const auto bundle = trust_dir.path() / "bundle.pem";
  const auto next = trust_dir.path() / "bundle.pem.new";
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  ::setenv("SSL_CERT_DIR", certs_.path().c_str(), 1);
  const struct {
    const char* name;
    std::filesystem::path cert;
    bool ok;
  } steps[] = {
      {"the server's certificate", server_->cert_file(), true},
      {"another server's instead", test_server::cert_path(other_state.path()), false},
      {"the server's again", server_->cert_file(), true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    std::filesystem::copy_file(step.cert, next, std::filesystem::copy_options::overwrite_existing);
    // The rename makes the bundle a new file, not a rewrite of the old one.
    std::filesystem::rename(next, bundle);
    for (int i = 0; i < 2; ++i) {
      auto r = run_client([&] { return connect("127.0.0.1", port); });
      EXPECT_EQ(static_cast<bool>(r), step.ok) << (r ? "" : r.error().report());
    }
  }
}

TEST_F(ConnectorTest, ServerOfferingOnlyTls12IsRefused) {
  test_server::Options o;
  o.tls12_only = true;
  start(o);
  uint16_t port = server_->port();
  auto r = run_client([&] { return connect("127.0.0.1", port); });
  ASSERT_FALSE(r);
  // The chain is the outer context, the handshake failure and its cause. The server records
  // nothing because no upgrade request ever arrives.
  ASSERT_EQ(r.error().chain().size(), 3u) << r.error().report();
  EXPECT_EQ(r.error().chain()[1], "TLS handshake failed");
  EXPECT_TRUE(server_->connections().empty());
}

TEST_F(ConnectorTest, PathThatWouldBendTheRequestIsRefused) {
  start();
  uint16_t port = server_->port();
  // A CR LF, a space or a fragment in the path is refused before connecting, so the server sees no
  // connection.
  for (std::string path : {"/ws\r\nX-Injected: 1", "/a b", "/ws#frag"}) {
    SCOPED_TRACE(path);
    auto r = run_client([&] { return connect("127.0.0.1", port, std::nullopt, TlsFingerprint::Chrome, path); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to create WebSocket request");
  }
  EXPECT_TRUE(server_->connections().empty());
}

TEST_F(ConnectorTest, RefusedUpgradeReadsWebSocketUpgradeFailed) {
  // A TLS server that answers the upgrade with 404.
  test_server::Options o;
  // The fixture's state directory supplies the certificate that the hand-made server below
  // presents.
  start(o);
  TempDir state;
  uint16_t port;
  asio::io_context sioc;
  asio::ip::tcp::acceptor acc(sioc, {asio::ip::make_address("127.0.0.1"), 0});
  port = acc.local_endpoint().port();
  std::thread srv([&] {
    auto s = acc.accept();
    auto ctx = test_server::make_server_ctx(state_.path(), false);
    // The SSL object keeps its own reference to the context, so the context can be freed at once.
    SSL* ssl = SSL_new(*ctx);
    SSL_CTX_free(*ctx);
    SSL_set_accept_state(ssl);
    TlsStream tls(std::move(s), ssl);
    asio::co_spawn(sioc, [&]() -> asio::awaitable<void> {
      (void)co_await tls.handshake();
      // The upgrade request is read once and answered with a 404 and an empty body.
      uint8_t buf[4096];
      (void)co_await tls.read_some(buf);
      (void)co_await tls.write_all(as_bytes("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
    }, asio::detached);
    sioc.run();
  });
  auto r = run_client([&] { return connect("127.0.0.1", port); });
  // The thread ends once the answer is written and sioc has no more work, so joining here waits
  // for the server side.
  srv.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "WebSocket upgrade failed");
  // The innermost error carries the server's status line, so it contains 404.
  EXPECT_NE(r.error().chain().back().find("404"), std::string::npos) << r.error().report();
}

}  // namespace
}  // namespace kavlo::transport
