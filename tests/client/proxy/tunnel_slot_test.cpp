// The shared multiplexed-tunnel slot against the test server over real TLS +
// WebSocket: a dead tunnel is replaced once however many connections find it
// dead, and a connect that hangs gives up after its deadline and lets the
// next connection in.

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client/tunnel/mux_tunnel.hpp"
#include "core/crypto/keys.hpp"
#include "core/text_file.hpp"
#include "session_fixture.hpp"
#include "http_framing.hpp"
#include "proxy_fixture.hpp"

namespace kavlo::proxy {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using test::Conn;
using test::FixedRouter;
using test::FrontEnd;
using test::FrontKind;
using test::IoRunner;
using test::Origin;
using tunnel::testing::LogCapture;
using tunnel::testing::TempDir;

// ping_pong answers "ping" with "pong".
void ping_pong(Conn& c) {
  if (c.recv_exact(4) == "ping") c.send("pong");
}

// socks5_to opens a SOCKS5 connection to 127.0.0.1:`port` through `front`.
Conn socks5_to(uint16_t front, uint16_t port) {
  Conn c = Conn::connect(front);
  c.send("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01"s + char(port >> 8) + char(port & 0xff));
  EXPECT_EQ(c.recv_exact(12).size(), 12u);
  return c;
}

// exchange sends "ping" to 127.0.0.1:`port` through the SOCKS5 front-end and
// returns all the client got after the SOCKS5 replies.
std::string exchange(uint16_t front, uint16_t port) {
  Conn c = socks5_to(front, port);
  c.send("ping");
  return c.recv_to_eof();
}

// http_get asks the HTTP proxy on `front` for /ok on 127.0.0.1:`port`.
std::string http_get(uint16_t front, uint16_t port) {
  Conn c = Conn::connect(front);
  c.send(fmt::format("GET http://127.0.0.1:{}/ok HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: close\r\n\r\n",
                     port));
  return c.recv_to_eof();
}

int count(const std::vector<std::string>& lines, std::string_view text) {
  int n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

class TunnelSlot : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bundle_text = read_text_file(server(0)->bundle_file());
    ASSERT_TRUE(bundle_text);
    auto b = crypto::X3DHPublicBundle::from_json(*bundle_text);
    ASSERT_TRUE(b) << b.error().report();
    bundle_ = std::make_shared<const crypto::X3DHPublicBundle>(std::move(*b));
    tunnel::testing::trust(servers_[0]->cert_file(), certs_.path());
  }
  void TearDown() override {
    for (auto& s : servers_)
      if (s) s->stop();
  }

  // server starts the i-th test server (sessions on), all with one state
  // directory, so one certificate and one identity; `port` 0 is any port.
  test_server::TestServer* server(size_t i, test_server::Options o = {}, uint16_t port = 0) {
    o.state_dir = state_.path();
    o.port = port;
    o.sessions.enabled = true;
    o.threads = 2;
    auto s = test_server::TestServer::start(std::move(o));
    EXPECT_TRUE(s) << s.error().report();
    if (servers_.size() <= i) servers_.resize(i + 1);
    if (servers_[i]) servers_[i]->stop();
    servers_[i] = std::move(*s);
    return servers_[i].get();
  }

  // mute_context reaches, through `slot`, a second server (servers_[1]) that
  // never answers the handshake; each connect step gives up after `limit`.
  ProxyContext mute_context(std::shared_ptr<MuxTunnelSlot> slot, std::chrono::milliseconds limit) {
    test_server::Options silent;
    silent.withhold_reply = true;
    ProxyContext c = context(server(1, silent)->port(), std::move(slot));
    c.deadlines = {limit, limit};
    return c;
  }

  // context reaches the server on `port` through `slot`.
  ProxyContext context(uint16_t port, std::shared_ptr<MuxTunnelSlot> slot) {
    ProxyContext c = test::context_with(std::make_shared<FixedRouter>(routing::RouteDecision::Tunnel, false));
    c.endpoint.port = port;
    c.endpoint.server_identity.known_hosts_file = (state_.path() / "known_hosts.json").string();
    c.credentials.identity_key = identity_;
    c.credentials.prekey_bundle = bundle_;
    c.mux_tunnel = std::move(slot);
    return c;
  }

  static int mux_connections(test_server::TestServer* s) {
    int n = 0;
    for (const auto& c : s->connections()) n += c.path.ends_with("/mux");
    return n;
  }

  TempDir state_, certs_;
  std::vector<std::unique_ptr<test_server::TestServer>> servers_;
  std::shared_ptr<const crypto::IdentityKeyPair> identity_ =
      std::make_shared<crypto::IdentityKeyPair>(crypto::generate_identity());
  std::shared_ptr<const crypto::X3DHPublicBundle> bundle_;
};

TEST_F(TunnelSlot, DeadTunnelIsReplacedOnceForConnectionsThatFindItDeadTogether) {
  LogCapture logs;
  Origin target(ping_pong);
  Origin web(test::serve_origin);
  const uint16_t port = servers_[0]->port();
  IoRunner io;  // outlives the slot: the tunnel in it uses the runtime's strands
  auto slot = std::make_shared<MuxTunnelSlot>();
  FrontEnd front(io, FrontKind::Socks5, context(port, slot));
  FrontEnd http(io, FrontKind::Http, context(port, slot));
  EXPECT_EQ(exchange(front.port(), target.port()), "pong");
  Conn cut_off = socks5_to(front.port(), target.port());  // its flow is open when the tunnel dies

  // The server goes away: the tunnel in the slot dies, and the open flow's
  // client is reset, not told the transfer ended.
  servers_[0]->stop();
  ASSERT_TRUE(tunnel::testing::eventually([&] { return slot->tunnel && !slot->tunnel->is_alive(); }));
  EXPECT_TRUE(cut_off.ends_in_reset());
  // Back on the same port, slow to answer the handshake, so the second
  // connection arrives while the first still reconnects.
  test_server::Options slow;
  slow.reply_delay = 300ms;
  auto* again = server(0, slow, port);

  auto a = std::async(std::launch::async, [&] { return exchange(front.port(), target.port()); });
  auto b = std::async(std::launch::async, [&] { return exchange(front.port(), target.port()); });
  EXPECT_EQ(a.get(), "pong");
  EXPECT_EQ(b.get(), "pong");
  EXPECT_EQ(mux_connections(again), 1);
  const auto lines = logs.messages("kavlo::proxy_common");
  EXPECT_EQ(count(lines, "WARN kavlo::proxy_common: Multiplexed tunnel receive loop is dead — reconnecting"), 1);
  EXPECT_EQ(count(lines, fmt::format("INFO kavlo::proxy_common: Multiplexed tunnel connected to 127.0.0.1:{}"
                                     "/api/v1/ws/mux",
                                     port)),
            2);

  // The HTTP proxy shares the slot and words its own warning; it logs no
  // "connected" line.
  servers_[0]->stop();
  ASSERT_TRUE(tunnel::testing::eventually([&] { return !slot->tunnel->is_alive(); }));
  server(0, {}, port);
  EXPECT_EQ(http_get(http.port(), web.port()), test::kOk);
  EXPECT_EQ(count(logs.messages(), "WARN kavlo::http_proxy: Multiplexed tunnel dead — reconnecting"), 1);
  EXPECT_EQ(count(logs.messages(), "Multiplexed tunnel connected to"), 2);
}

// A server that never answers the handshake holds the slot only until the
// connect deadline; the connection waiting behind it then connects its own
// tunnel (to another server) and is served.
TEST_F(TunnelSlot, WithheldHandshakeFailsAfterTheDeadlineAndTheNextConnectionSucceeds) {
  LogCapture logs;
  Origin target(ping_pong);
  IoRunner io;
  auto slot = std::make_shared<MuxTunnelSlot>();
  FrontEnd stuck(io, FrontKind::Socks5, mute_context(slot, 200ms));
  auto* mute = servers_[1].get();
  FrontEnd good(io, FrontKind::Socks5, context(servers_[0]->port(), slot));

  const auto start = std::chrono::steady_clock::now();
  auto first = std::async(std::launch::async, [&] { return exchange(stuck.port(), target.port()); });
  ASSERT_TRUE(tunnel::testing::eventually([&] { return mux_connections(mute) == 1; }));
  auto second = std::async(std::launch::async, [&] { return exchange(good.port(), target.port()); });
  EXPECT_EQ(first.get(), "");  // the SOCKS5 success went out; then the connection just ends
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(second.get(), "pong");

  const auto lines = logs.messages();
  const auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("ERROR kavlo::socks5: SOCKS5 connection error from 127.0.0.1:") != std::string::npos &&
           l.ends_with(": Failed to create multiplexed tunnel (mux_path='/api/v1/ws/mux')");
  });
  const auto connected = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(fmt::format("Multiplexed tunnel connected to 127.0.0.1:{}/", servers_[0]->port())) !=
           std::string::npos;
  });
  ASSERT_NE(failed, lines.end());
  ASSERT_NE(connected, lines.end());
  EXPECT_LT(failed, connected) << "the waiting connection got the slot only after the first gave up";
  EXPECT_EQ(mux_connections(mute), 1);
}

// Connections that wait for the slot while an attempt at the same server
// fails take its failure: behind a server that never answers, each would
// otherwise wait out one more deadline after the other. One that comes
// after tries again.
TEST_F(TunnelSlot, ConnectionsWaitingThroughAFailedAttemptShareItsFailure) {
  LogCapture logs;
  Origin target(ping_pong);
  IoRunner io;
  auto slot = std::make_shared<MuxTunnelSlot>();
  // The attempt lasts long enough for the waiters to queue behind it also
  // on a loaded machine (1 s was not always); its two steps stay inside the
  // clients' 5 s.
  FrontEnd front(io, FrontKind::Socks5, mute_context(slot, 1500ms));
  auto* mute = servers_[1].get();

  auto first = std::async(std::launch::async, [&] { return exchange(front.port(), target.port()); });
  ASSERT_TRUE(tunnel::testing::eventually([&] { return mux_connections(mute) == 1; }));
  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < 3; ++i)
    waiting.push_back(std::async(std::launch::async, [&] { return exchange(front.port(), target.port()); }));
  EXPECT_EQ(first.get(), "");
  for (auto& w : waiting) EXPECT_EQ(w.get(), "");
  EXPECT_EQ(mux_connections(mute), 1);
  EXPECT_EQ(count(logs.messages(), ": Failed to create multiplexed tunnel (mux_path='/api/v1/ws/mux')"), 4);

  EXPECT_EQ(exchange(front.port(), target.port()), "");
  EXPECT_EQ(mux_connections(mute), 2);
}

}  // namespace
}  // namespace kavlo::proxy
