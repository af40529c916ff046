#pragma once
// The local DNS proxy: a UDP server that blocks, forwards to public
// nameservers, answers from the shared cache, or asks the server over its own
// encrypted connection (dns_tunnel.hpp), as the split-tunnel engine decides.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "client/config/config.hpp"
#include "client/routing/dns_resolver.hpp"
#include "client/routing/split_tunnel.hpp"
#include "client/session/server_endpoint.hpp"
#include "core/async/channel.hpp"
#include "core/async/oneshot.hpp"
#include "core/bytes.hpp"
#include "core/crypto/keys.hpp"
#include "core/crypto/x3dh.hpp"
#include "core/error.hpp"
#include "core/protocol/payload_messages.hpp"

namespace kavlo::dns_proxy {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Millis = std::chrono::milliseconds;

// DnsTimings: every wait of the proxy and its connection; tests shorten them.
struct DnsTimings {
  Millis tunnel_wait{5000};       // a query's wait for its answer through the tunnel
  Millis pending_limit{60000};    // an unanswered query older than this rebuilds the connection
  Millis read_deadline{120000};   // this long without any event rebuilds the connection
  Millis watchdog_period{10000};  // how often pending queries are looked at
  Millis forward_timeout{3000};   // one forwarding attempt's wait for the nameserver
  Millis forward_step{200};       // the pause before attempt k is k steps
  Millis connect_limit{15000};    // TCP, TLS and WebSocket set-up of the connection
  Millis hello_limit{15000};      // the wait for the ServerHello
  Millis reconnect_base{2000};    // the first back-off; it doubles up to 15 times this
};

// The named bounds: past either, a query gets SERVFAIL at once.
inline constexpr size_t kMaxTunnelWaiting = 1024;
inline constexpr size_t kMaxBypassForwards = 256;

// TunnelPlace is one of the kMaxTunnelWaiting places. A request holds it
// until it is answered, failed or dropped, not only while its query task
// waits: a task gives up after its own wait, but its request stays queued
// until the next connection drains it, and would pile up while the server
// is away. Move-only; the count it holds keeps the proxy alive.
class TunnelPlace {
 public:
  TunnelPlace() = default;
  explicit TunnelPlace(std::shared_ptr<std::atomic<size_t>> count) : count_(std::move(count)) {}
  TunnelPlace(TunnelPlace&& o) noexcept : count_(std::move(o.count_)) {}
  TunnelPlace& operator=(TunnelPlace&& o) noexcept {
    if (this != &o) {
      release();
      count_ = std::move(o.count_);
    }
    return *this;
  }
  TunnelPlace(const TunnelPlace&) = delete;
  TunnelPlace& operator=(const TunnelPlace&) = delete;
  ~TunnelPlace() { release(); }

 private:
  void release() {
    if (count_) count_->fetch_sub(1);
    count_.reset();
  }
  std::shared_ptr<std::atomic<size_t>> count_;
};

// TunnelReply carries one request's outcome back to its asker: the server's
// answer, or nothing for a failure. Dropping it unsent is a failure; a send
// after the asker gave up is ignored. Move-only; any thread may send.
class TunnelReply {
 public:
  // Sink is the proxy's own asker: one object for every waiting query, so an
  // answer costs no task of its own. `slot` and `gen` name the query.
  struct Sink {
    virtual ~Sink() = default;
    virtual void deliver(uint32_t slot, uint32_t gen, std::optional<protocol::DnsResponse> outcome) = 0;
  };

  TunnelReply() = default;
  // Implicit: a caller of the connection loop of its own may wait on a one-shot.
  TunnelReply(async::OneShotSender<std::optional<protocol::DnsResponse>> oneshot)
      : oneshot_(std::move(oneshot)), armed_(true) {}
  TunnelReply(std::shared_ptr<Sink> sink, uint32_t slot, uint32_t gen)
      : sink_(std::move(sink)), slot_(slot), gen_(gen), armed_(true) {}
  TunnelReply(TunnelReply&& o) noexcept
      : oneshot_(std::move(o.oneshot_)), sink_(std::move(o.sink_)), slot_(o.slot_), gen_(o.gen_), armed_(o.armed_) {
    o.armed_ = false;
  }
  TunnelReply& operator=(TunnelReply&& o) noexcept {
    if (this != &o) {
      send(std::nullopt);
      oneshot_ = std::move(o.oneshot_);
      sink_ = std::move(o.sink_);
      slot_ = o.slot_;
      gen_ = o.gen_;
      armed_ = o.armed_;
      o.armed_ = false;
    }
    return *this;
  }
  TunnelReply(const TunnelReply&) = delete;
  TunnelReply& operator=(const TunnelReply&) = delete;
  ~TunnelReply() { send(std::nullopt); }

  // send delivers the outcome once; later sends do nothing.
  void send(std::optional<protocol::DnsResponse> outcome) {
    if (!armed_) return;
    armed_ = false;
    if (sink_) {
      sink_->deliver(slot_, gen_, std::move(outcome));
      sink_.reset();
    } else {
      oneshot_.send(std::move(outcome));
    }
  }

 private:
  async::OneShotSender<std::optional<protocol::DnsResponse>> oneshot_;
  std::shared_ptr<Sink> sink_;
  uint32_t slot_ = 0;
  uint32_t gen_ = 0;
  bool armed_ = false;
};

// DnsTunnelRequest: one lookup handed from a query task to the connection.
// `reply` carries the server's answer, or nothing for a failure.
struct DnsTunnelRequest {
  std::string domain;
  uint64_t query_id = 0;
  uint16_t query_type = 0;
  udp::endpoint client_addr;
  uint16_t id = 0;
  TunnelReply reply;
  TunnelPlace place;
};

struct DnsProxy {
  udp::endpoint listen_addr;
  // The server as the DNS connection reaches it: its DNS path, no SNI of its
  // own and no identity check, as this connection has always been made.
  session::ServerEndpoint endpoint;
  session::Credentials credentials;
  std::shared_ptr<const routing::SplitTunnel> split_tunnel;
  std::shared_ptr<routing::DnsResolver> resolver;
  std::vector<udp::endpoint> nameservers;
  DnsTimings timings;
  std::atomic<uint64_t> next_query_id{1};
  std::atomic<size_t> tunnel_waiting{0};  // places held, see TunnelPlace
  std::atomic<size_t> forwards{0};
};

// take_tunnel_place: a place for one more request, or nothing when all
// kMaxTunnelWaiting are held.
std::optional<TunnelPlace> take_tunnel_place(const std::shared_ptr<DnsProxy>& proxy);

// dns_path_for: trailing "/" removed, then one "/mux" or "/tun", then "/dns" added.
std::string dns_path_for(std::string_view server_path);

// dns_endpoint_setup builds the proxy state around the run mode's server
// endpoint and credentials; it cannot fail.
std::shared_ptr<DnsProxy> dns_endpoint_setup(udp::endpoint listen, const session::ServerEndpoint& endpoint,
                                             const session::Credentials& credentials,
                                             std::shared_ptr<const routing::SplitTunnel> split_tunnel,
                                             std::shared_ptr<routing::DnsResolver> resolver,
                                             std::vector<udp::endpoint> nameservers, DnsTimings timings = {});

// DnsServer is a bound proxy; bind fails with "Failed to bind DNS proxy to {}".
class DnsServer {
 public:
  static Result<std::shared_ptr<DnsServer>> bind(std::shared_ptr<DnsProxy> proxy, asio::any_io_executor ex);
  udp::endpoint local_endpoint() const;
  // run starts the tunnel connection loop (on `connection`, else on a strand
  // of the caller's executor; its TLS on `transport` when given) and serves
  // until a receive error.
  asio::awaitable<Error> run(std::optional<asio::any_io_executor> connection = std::nullopt,
                             std::optional<asio::any_io_executor> transport = std::nullopt);

  std::shared_ptr<DnsProxy> proxy() const { return proxy_; }

  struct Socket;

 private:
  DnsServer(std::shared_ptr<DnsProxy> proxy, asio::strand<asio::any_io_executor> strand);
  std::shared_ptr<DnsProxy> proxy_;
  std::shared_ptr<Socket> socket_;
};

// DnsLoops: the proxy's three event loops, each on a thread of its own, so
// its hops never wake the caller's idle workers: one for the socket and the
// queries' tasks, one for the tunnel connection (its ratchet work), one for
// that connection's TLS. They meet only through the request channel and the
// batched answers.
struct DnsLoops {
  asio::any_io_executor socket;
  asio::any_io_executor connection;
  asio::any_io_executor transport;
};

// run_dns_proxy_task binds and serves on `loops`; it logs "DNS proxy fatal
// error: {}" when that ends.
asio::awaitable<void> run_dns_proxy_task(std::shared_ptr<DnsProxy> proxy, DnsLoops loops);

// forward_dns_query asks each nameserver in turn (three attempts each, a new
// socket every time) and returns the first answer that is the nameserver's
// answer to this query; anything else arriving meanwhile is ignored.
asio::awaitable<Result<Bytes>> forward_dns_query(Bytes query, std::vector<udp::endpoint> nameservers,
                                                 std::string domain, DnsTimings timings);

// printable shows a name received from outside with control bytes escaped,
// so it cannot forge log lines.
std::string printable(std::string_view name);

}  // namespace kavlo::dns_proxy
