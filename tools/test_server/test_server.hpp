#pragma once
// TestServer: a real server of our protocol on loopback, for tests, benchmarks and demos.
// TLS 1.3 with a self-signed certificate from its state directory, the
// WebSocket server side, and a per-connection handler.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/transport/websocket.hpp"
#include "core/error.hpp"
#include "dns_session.hpp"
#include "sessions.hpp"
#include "tun_session.hpp"

namespace kavlo::test_server {

namespace asio = boost::asio;

// ConnInfo records what one client sent before its WebSocket opened.
struct ConnInfo {
  std::string request;              // the upgrade request, byte for byte
  std::string path;                 // its request target
  std::optional<std::string> sni;   // the TLS server name, when sent
  std::string alpn_offer;           // the client's ALPN list as sent (length-prefixed names)
  std::string accept_key;           // the Sec-WebSocket-Accept answer
};

// Handler runs one upgraded connection; it ends the connection by returning.
using Handler = std::function<asio::awaitable<void>(transport::WsStream&, const ConnInfo&)>;

struct Options {
  std::filesystem::path state_dir;       // keys, certificate and bundle live here across restarts
  std::string listen_host = "127.0.0.1";  // loopback, or 198.18.0.0/15 between namespaces; the certificate names it
  uint16_t port = 0;                     // 0: an ephemeral port
  bool tls12_only = false;               // offer nothing newer than TLS 1.2
  Handler handler;                       // empty: the protocol (handshake, then encrypted echo)

  // Faults for tests of the client's handshake and connection handling.
  bool present_other_identity = false;     // ServerHello carries another, validly signing, identity key
  std::chrono::milliseconds reply_delay{0};  // wait this long before the ServerHello
  bool withhold_reply = false;             // never answer the Hello
  int close_after_messages = -1;           // drop TCP after echoing this many messages (-1: never)

  TunOptions tun;                          // the full-tunnel session (paths ending in "/tun")
  DnsOptions dns;                          // the DNS endpoint (paths ending in "/dns")
  SessionOptions sessions;                 // relays and the multiplexed tunnel, with their faults
  unsigned threads = 0;                    // serving threads, one runtime each; 0: one per processor, at least 2
};

class TestServer {
 public:
  // start binds, prepares the state directory and serves on threads of its own.
  static Result<std::unique_ptr<TestServer>> start(Options options);
  ~TestServer();

  uint16_t port() const;
  // cert_file is the certificate a client must trust (SSL_CERT_FILE).
  std::filesystem::path cert_file() const;
  // bundle_file is the prekey bundle clients load (written at first start).
  std::filesystem::path bundle_file() const;
  // identity_key is the server's Ed25519 identity public key.
  std::array<uint8_t, 32> identity_key() const;
  // connections lists every connection that completed the upgrade, oldest first.
  std::vector<ConnInfo> connections() const;
  // stop ends every connection and the serving thread.
  void stop();

  struct Impl;

 private:
  explicit TestServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavlo::test_server
