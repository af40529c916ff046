#pragma once
// ProxyContext: what one proxied connection needs to reach its destination,
// filled by a front-end's accept loop and moved into the connection's task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "client/proxy/route.hpp"
#include "client/session/server_endpoint.hpp"
#include "core/async/mutex.hpp"
#include "core/async/relocatable.hpp"
#include "core/async/workers.hpp"
#include "core/error.hpp"

namespace kavlo::tunnel {
class MuxTunnel;
}

namespace kavlo::proxy {

// MuxTunnelSlot holds the one multiplexed tunnel both front-ends share. The
// mutex grants in arrival order and guards `tunnel`.
struct MuxTunnelSlot {
  async::AsyncMutex mutex;
  std::shared_ptr<tunnel::MuxTunnel> tunnel;
  // Where the tunnel's own tasks run (none: where the connection that opens it
  // runs). A worker apart from the connections' lets a flow's work and the
  // tunnel's go on side by side.
  std::optional<boost::asio::any_io_executor> home;
  // Where the tunnel's TLS and WebSocket work goes while it carries a heavy
  // stream (none: it stays home).
  std::optional<async::Relocation> relocation;
  // Connect attempts ended so far, and the last one's failure (under `mutex`):
  // connections that waited through a failed attempt at the same server take
  // its failure instead of each making one more.
  std::atomic<uint64_t> attempts{0};
  struct Failure {
    uint64_t attempt = 0;
    std::string server;  // host, port and path
    Error error;
  };
  std::optional<Failure> failed;
};

// TunnelDeadlines bound a tunnel connect made under the slot lock: the TCP,
// TLS and WebSocket set-up, then the wait for the handshake reply.
struct TunnelDeadlines {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds handshake{15000};
};

// How long a proxied connection whose client has ended its side may go
// without delivering a byte to it. The destination is not told of a half
// close, so one that keeps its side open would otherwise hold the connection,
// its flow or relay and the server's connection to it for ever.
inline constexpr std::chrono::milliseconds kClientFinLimit{10000};

// DirectLookup stands in for the system resolver's lookup of a direct
// destination; it blocks until it has the answer.
using DirectLookup = std::function<std::pair<boost::system::error_code, boost::asio::ip::tcp::resolver::results_type>(
    const std::string& host, uint16_t port)>;

struct ProxyContext {
  session::ServerEndpoint endpoint;
  session::Credentials credentials;
  std::string mux_path;  // empty: derived from the endpoint's path
  std::shared_ptr<Router> split_tunnel;
  std::shared_ptr<MuxTunnelSlot> mux_tunnel;
  bool multiplex = true;
  TunnelDeadlines deadlines;
  std::chrono::milliseconds client_fin_limit = kClientFinLimit;
  // Where a relay's TLS and WebSocket work goes while it carries a heavy
  // stream: the worker after its connection's (none: it stays there).
  std::optional<async::Workers> relay_spares;
  // Where direct destinations are looked up: the system resolver blocks, and
  // on a pool of threads for these lookups a slow name holds up no other
  // (none: on the loop's own resolver thread, one lookup after another).
  std::optional<boost::asio::any_io_executor> lookups;
  DirectLookup direct_lookup;  // what tests replace (empty: the system's)
};

// ProxyCredentials: the user name and password a front-end demands.
struct ProxyCredentials {
  std::string username;
  std::string password;
};

// front_end_context is the shared context with what a front-end's own
// section (SOCKS5 or HTTP) sets for its connections.
template <class Section>
ProxyContext front_end_context(ProxyContext shared, const Section& section) {
  shared.mux_path = section.mux_path;
  shared.multiplex = section.multiplex;
  return shared;
}

// front_end_credentials are those a front-end's section demands, if any.
template <class Section>
std::optional<ProxyCredentials> front_end_credentials(const Section& section) {
  if (!section.auth_enabled) return std::nullopt;
  return ProxyCredentials{section.auth_username.value_or(""), section.auth_password.value_or("")};
}

// FrontEndShare is what every connection of one front-end reads. It is made
// once and held by each connection: a copy of its own cost an idle
// connection more memory than the rest of its state.
struct FrontEndShare {
  ProxyContext ctx;
  std::optional<ProxyCredentials> credentials;
};

template <class Section>
std::shared_ptr<const FrontEndShare> front_end_share(ProxyContext shared, const Section& section) {
  return std::make_shared<const FrontEndShare>(
      FrontEndShare{front_end_context(std::move(shared), section), front_end_credentials(section)});
}

}  // namespace kavlo::proxy
