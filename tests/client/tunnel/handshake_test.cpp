// client_handshake against the test server over real TLS + WebSocket.


#include <boost/asio/ip/udp.hpp>

#include "client/session/handshake.hpp"
#include "client/session/identity_verification.hpp"
#include "core/crypto/x3dh_responder.hpp"
#include "core/protocol/handshake.hpp"
#include "core/protocol/padding.hpp"
#include "core/text_file.hpp"
#include "fixture.hpp"
#include "support/child_process.hpp"

namespace kavlo::tunnel {
namespace {

using namespace testing;
using namespace session;
using protocol::HandshakeMessage;

// Maps each tunnel kind to the WebSocket path that connect requests on the test server, so the
// kind alone decides which server handler the client reaches. The "/" fallback is returned only
// for a value outside the four listed enumerators.
const char* path_of(TunnelKind k) {
  switch (k) {
    case TunnelKind::Relay: return "/api/v1/ws";
    case TunnelKind::Multiplexed: return "/api/v1/ws/mux";
    case TunnelKind::FullTunnel: return "/api/v1/ws/tun";
    case TunnelKind::Dns: return "/api/v1/ws/dns";
  }
  return "/";
}
// Gives the readable kind name used only in SCOPED_TRACE labels, so a failure inside a loop over
// kinds names the tunnel that produced it.
const char* name_of(TunnelKind k) {
  switch (k) {
    case TunnelKind::Relay: return "relay";
    case TunnelKind::Multiplexed: return "multiplexed";
    case TunnelKind::FullTunnel: return "full tunnel";
    case TunnelKind::Dns: return "dns";
  }
  return "?";
}
// Dns is left out here. Every per-kind loop below covers only these three kinds, and the
// expectation tables choose relay or mux by comparing the kind against Relay and Multiplexed, with
// every other kind taking the tunnel column.
constexpr TunnelKind kKinds[] = {TunnelKind::Relay, TunnelKind::Multiplexed, TunnelKind::FullTunnel};

// Outcome of one connection: the handshake's result and what came back of the echoed messages.
struct Outcome {
  // Holds either success or the first error: the WebSocket connect failure or the handshake
  // failure. Problems in the echo loop that follows go through gtest expectations and never land
  // here.
  Result<void> handshake;
  // Holds the decrypted replies in arrival order. It ends up shorter than the sent list when the
  // receiver ends or a reply fails to decrypt.
  std::vector<std::string> echoed;
  bool ended_after = false;  // the receiver ended after the echoes
};

// Each test starts the test server and calls connect one or more times. connect drives one client
// coroutine through the TLS WebSocket connect, client_handshake and a ratchet echo loop. cfg_ is
// the identity-verification configuration handed to every handshake, and tests rewrite it between
// connections. identity_ is generated once per test, so every connection in a test uses the same
// client identity.
class HandshakeTest : public ServerFixture {
 protected:
  // Points the known-hosts file into a directory owned by this fixture, so pins written by one
  // test cannot leak into another.
  void SetUp() override {
    cfg_.known_hosts_file = (hosts_dir_.path() / "known_hosts.json").string();
  }

  // Rereads the server's bundle file on every call, so after a restart it reflects the running
  // server. It uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in
  // functions returning void.
  crypto::X3DHPublicBundle bundle() {
    auto text = read_text_file(server_->bundle_file());
    EXPECT_TRUE(text);
    auto b = crypto::X3DHPublicBundle::from_json(*text);
    EXPECT_TRUE(b) << b.error().report();
    return *b;
  }

  // connect runs one connection of `kind` and, after a handshake, echoes `messages`.
  Outcome connect(TunnelKind kind, std::vector<std::string> messages = {"one", "two", "three"},
                  std::optional<crypto::X3DHPublicBundle> use_bundle = std::nullopt,
                  std::chrono::milliseconds reply_timeout = kHandshakeReplyTimeout) {
    // A caller-supplied bundle takes precedence over the one read from the server's file. The port
    // is read from the current server before the coroutine starts.
    auto b = use_bundle ? *use_bundle : bundle();
    uint16_t port = server_->port();
    // The Outcome built inside this coroutine is what connect returns.
    return run_client([&]() -> asio::awaitable<Outcome> {
      Outcome out;
      // Connects to loopback with the bound given by connect_tls_websocket_bounded's default,
      // because no bound argument is passed here.
      auto ws = co_await connect_tls_websocket_bounded("127.0.0.1", port, path_of(kind), std::nullopt,
                                                       TlsFingerprint::Chrome);
      if (!ws) {
        out.handshake = std::move(ws).error();
        co_return out;
      }
      // Splits the stream into a sender and a receiver. Both go to client_handshake and are then
      // reused by the echo loop, so the handshake and the data share one connection.
      auto [tx, rx] = spawn_websocket_tasks(std::move(*ws));
      // reply_timeout caps the wait for the server's handshake reply. SilentServersAreBounded
      // passes 300 ms to exercise that cap.
      auto state = co_await client_handshake(kind, tx, rx, identity_, b, cfg_, "127.0.0.1", port, reply_timeout);
      if (!state) {
        out.handshake = std::move(state).error();
        co_return out;
      }
      // Each message is padded, ratchet-encrypted as Data, sent, and then exactly one reply is
      // awaited before the next message. This strict alternation keeps the send and receive chains
      // of the shared ratchet state in step with the server's echo.
      for (const auto& m : messages) {
        auto padded = protocol::pad_frame(as_bytes(m));
        auto sealed = crypto::ratchet_encrypt(*state, *padded, protocol::MessageType::Data);
        EXPECT_TRUE(sealed);
        EXPECT_TRUE(tx.send(WsMessage::binary(*sealed->serialize())));
        auto reply = co_await rx.recv();
        // A failed receive means the server side ended. The loop stops, and the length check below
        // turns this into ended_after.
        if (!reply) break;
        auto rm = protocol::RatchetMessage::deserialize(reply->data);
        EXPECT_TRUE(rm);
        // The echo must come back with the Data message type, not just any decryptable message.
        EXPECT_EQ(rm->header.msg_type, protocol::to_byte(protocol::MessageType::Data));
        auto opened = crypto::ratchet_decrypt(*state, *rm);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
        if (!opened) break;
        // The decrypted bytes are still a padded frame, so decoding its length prefix recovers the
        // original text without the padding.
        out.echoed.emplace_back(as_chars(*protocol::decode_length_prefixed_frame(*opened)));
      }
      // Example: sending {"a","b","c"} and getting two replies leaves echoed with 2 entries, fewer
      // than 3, so ended_after becomes true. An empty message list never sets the flag, which is
      // what the handshake-only calls pass.
      if (!messages.empty() && out.echoed.size() < messages.size()) out.ended_after = true;
      co_return out;
    });
  }

  // Produces the fingerprint in the form known-hosts entries and identity error messages use,
  // computed from the running server's identity key.
  std::string fingerprint() const { return server_fingerprint(server_->identity_key()); }

  TempDir hosts_dir_;
  config::ServerIdentityConfig cfg_;
  crypto::IdentityKeyPair identity_ = crypto::generate_identity();
  // Captures log lines as "LEVEL target: text" strings. The tests match them either exactly or by
  // substring.
  LogCapture log_;
};

// For each kind this test starts a fresh server, connects with the default three messages, and
// checks the echo, the pin written on first contact and that kind's debug/info log sequence.
TEST_F(HandshakeTest, EachKindCompletesAndExchangesEncryptedMessagesBothWays) {
  for (auto kind : kKinds) {
    SCOPED_TRACE(name_of(kind));
    TempDir hosts;
    // A new hosts file for every kind makes each pass a first contact, so exactly one entry is
    // expected.
    cfg_.known_hosts_file = (hosts.path() / "known_hosts.json").string();
    start();
    log_.clear();
    auto out = connect(kind);
    ASSERT_TRUE(out.handshake) << out.handshake.error().report();
    EXPECT_EQ(out.echoed, (std::vector<std::string>{"one", "two", "three"}));

    // First contact pins the server: one entry, the first 32 hex digits of its key.
    auto hosts_file = KnownHosts::load(cfg_.known_hosts_file);
    ASSERT_TRUE(hosts_file);
    ASSERT_EQ(hosts_file->servers.size(), 1u);
    // Entries are keyed by "host:port". The server gets a new port on each start, so the key is
    // built from the port of this pass.
    EXPECT_EQ(hosts_file->servers.at("127.0.0.1:" + std::to_string(server_->port())).fingerprint, fingerprint());

    // Messages are compared with their level and target prefix, for example "DEBUG " + t + "Sent
    // X3DH Hello message".
    std::string t = std::string(log_target(kind)) + ": ";
    std::vector<std::string> own;
    for (auto& m : log_.messages(log_target(kind))) own.push_back(m);
    // The multiplexed tunnel logs nothing under its own target. The other kinds log the full
    // sequence, and only the full tunnel adds the line about the prekey signature being verified.
    if (kind == TunnelKind::Multiplexed) {
      EXPECT_TRUE(own.empty());
    } else {
      std::vector<std::string> want = {"DEBUG " + t + "Sent X3DH Hello message",
                                       "DEBUG " + t + "Received ServerHello with ephemeral key"};
      if (kind == TunnelKind::FullTunnel) want.push_back("DEBUG " + t + "Server prekey signature verified");
      want.insert(want.end(), {"INFO " + t + "New server identity, accepting (TOFU mode)",
                               "DEBUG " + t + "X3DH shared secret derived successfully",
                               "INFO " + t + "Double Ratchet initialized as Alice (initiator)"});
      EXPECT_EQ(own, want);
    }
    // The warning from identity_verification is expected for every kind, including multiplexed.
    EXPECT_TRUE(log_.contains("WARN kavlo::identity_verification: New server identity detected for 127.0.0.1:"));
    server_->stop();
  }
}

// Pins the server's real key, then restarts the server so that it presents a different identity.
// The full tunnel and multiplexed kinds must refuse the server while strict is on, the relay must
// succeed, and the known-hosts file must stay untouched throughout.
TEST_F(HandshakeTest, PinnedServerPresentingAnotherKey) {
  start();
  ASSERT_TRUE(connect(TunnelKind::Multiplexed).handshake);  // pins the real key
  std::string pinned = fingerprint();
  auto before = read_text_file(cfg_.known_hosts_file);
  server_->stop();

  test_server::Options o;
  o.present_other_identity = true;
  // Passes the fixture's state directory, so the restarted server works from the same stored state
  // as the first one.
  o.state_dir = state_.path();
  start(o);
  // The restarted server listens on a new port: pin the real key for it too.
  std::string host_port = "127.0.0.1:" + std::to_string(server_->port());
  // Writes the original fingerprint for the new host:port. before is then reread, so the final
  // comparison starts from this pinned file.
  ASSERT_TRUE(pin_server(cfg_.known_hosts_file, host_port, pinned));
  before = read_text_file(cfg_.known_hosts_file);

  log_.clear();
  auto v = connect(TunnelKind::FullTunnel);
  ASSERT_FALSE(v.handshake);
  std::string got = v.handshake.error().message();
  // Checking that rfind(prefix, 0) returns 0 is a prefix test. The presented key after "got "
  // varies from run to run, so only the prefix is compared.
  EXPECT_EQ(got.rfind("Server identity mismatch! Expected " + pinned + ", got ", 0), 0u) << got;
  EXPECT_NE(got.find(". Connection rejected."), std::string::npos);
  EXPECT_TRUE(log_.contains("ERROR kavlo::identity_verification: Server identity mismatch for " + host_port + "!"));

  // The multiplexed tunnel refuses it the same way.
  auto m = connect(TunnelKind::Multiplexed);
  ASSERT_FALSE(m.handshake);
  EXPECT_EQ(m.handshake.error().message().rfind("Server identity mismatch! Expected " + pinned + ", got ", 0), 0u);
  // The relay checks its own bundle file's key, which did not change.
  auto r = connect(TunnelKind::Relay);
  EXPECT_TRUE(r.handshake) << r.handshake.error().report();

  // Without strict, the full tunnel warns and goes on.
  cfg_.strict = false;
  log_.clear();
  auto lax = connect(TunnelKind::FullTunnel);
  EXPECT_TRUE(lax.handshake);
  EXPECT_TRUE(log_.contains("WARN kavlo::tunnel: Server identity mismatch, but continuing (non-strict mode)"));
  log_.clear();
  EXPECT_TRUE(connect(TunnelKind::Multiplexed).handshake);
  EXPECT_TRUE(log_.contains("WARN kavlo::socks5_tunnel: Server identity mismatch, but continuing (non-strict mode)"));
  // Nothing is ever re-pinned.
  EXPECT_EQ(read_text_file(cfg_.known_hosts_file).value(), before.value());
}

TEST_F(HandshakeTest, IdentitySettings) {
  start();
  // Applies format_fingerprint to the server's fingerprint and then upper-cases it. The last case
  // therefore checks that a configured fingerprint matches despite that formatting and letter
  // case.
  const std::string fp_upper = [&] {
    std::string s = format_fingerprint(fingerprint());
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  struct Case {
    const char* name;
    std::optional<std::string> fingerprint;
    // These three flags are listed in the same order in which they are passed to
    // ServerIdentityConfig below.
    bool tofu, strict, strict_mode;
    // expected error per kind (empty: success), and whether the file gets written
    std::string relay, mux, tunnel;
    bool pinned;
  };
  // Trace of the first row: no configured fingerprint, with tofu, strict and strict_mode all true.
  // Every kind then fails with "Server identity verification failed", and no known-hosts file is
  // created. Every row expects no file at all.
  const Case cases[] = {
      {"strict mode rejects a new server everywhere", std::nullopt, true, true, true,
       "Server identity verification failed", "Server identity verification failed",
       "Server identity verification failed", false},
      {"strict mode, strict off: all go on unpinned", std::nullopt, true, false, true, "", "", "", false},
      {"no trust on first use, not strict: all go on unpinned", std::nullopt, false, false, false, "", "", "", false},
      {"no trust on first use, strict: every kind refuses", std::nullopt, false, true, false,
       "Server identity verification failed", "Server identity verification failed",
       "Server identity verification failed", false},
      {"a matching configured fingerprint pins nothing", fp_upper, true, true, false, "", "", "", false},
  };
  for (const auto& c : cases) {
    for (auto kind : kKinds) {
      SCOPED_TRACE(std::string(c.name) + " / " + name_of(kind));
      TempDir hosts;
      // Replaces the whole configuration, including a not-yet-existing kh.json path. Whether the
      // file exists after the connect therefore tells whether that case wrote a pin.
      cfg_ = config::ServerIdentityConfig{c.fingerprint, c.tofu, (hosts.path() / "kh.json").string(), c.strict, c.strict_mode};
      // A single message keeps each combination short while still proving that the ratchet works
      // after a successful handshake.
      auto out = connect(kind, {"x"});
      const std::string& want = kind == TunnelKind::Relay ? c.relay : kind == TunnelKind::Multiplexed ? c.mux : c.tunnel;
      if (want.empty()) {
        EXPECT_TRUE(out.handshake) << out.handshake.error().report();
        EXPECT_EQ(out.echoed, std::vector<std::string>{"x"});
      } else {
        ASSERT_FALSE(out.handshake);
        EXPECT_EQ(out.handshake.error().message(), want);
      }
      EXPECT_EQ(std::filesystem::exists(cfg_.known_hosts_file), c.pinned);
    }
  }
}

// A truncated JSON known-hosts file must produce a parse warning. The connection must go on as if
// the server were new, and the bad file must be left as it is.
TEST_F(HandshakeTest, UnreadableKnownHostsIsReportedAndNeverOverwritten) {
  start();
  { std::ofstream(cfg_.known_hosts_file) << "{\"servers\": "; }
  auto out = connect(TunnelKind::FullTunnel);
  EXPECT_TRUE(out.handshake) << out.handshake.error().report();  // treated as a new server
  EXPECT_TRUE(log_.contains("WARN kavlo::identity_verification: Failed to parse known hosts file: "));
  EXPECT_EQ(read_text_file(cfg_.known_hosts_file).value(), "{\"servers\": ");
}

// A scripted server: it reads the Hello, then plays `reply`.
using Script = std::function<asio::awaitable<void>(WsStream&)>;

// Each case scripts what the server sends after reading the client's Hello and gives the expected
// error prefix per kind. The relay column is empty for the bent ServerHello rows, so the relay
// handshake must succeed with them.
TEST_F(HandshakeTest, FailureTextsPerKind) {
  // Wraps one message into a Script. The message is copied into the lambda so it outlives this
  // call.
  auto send = [](WsMessage m) -> Script {
    return [m](WsStream& ws) -> asio::awaitable<void> { (void)co_await ws.write(m); };
  };
  auto json = [&](const HandshakeMessage& h) { return send(WsMessage::binary(*h.to_json())); };
  // Chains two scripts so they run one after the other on the same stream. Nested calls build
  // longer sequences.
  auto then = [](Script a, Script b) -> Script {
    return [a, b](WsStream& ws) -> asio::awaitable<void> {
      co_await a(ws);
      co_await b(ws);
    };
  };
  // A genuine ServerHello shape with one field bent.
  auto keys = crypto::X3dhResponderKeys::generate(false);
  // For example, server_hello(32, 31, 64, false, false) keeps every value genuine but cuts the
  // signed prekey to 31 bytes. The sizes are applied after the optional bends, and resizing to the
  // existing length leaves a field unchanged.
  auto server_hello = [&](size_t id_len, size_t spk_len, size_t sig_len, bool bad_sig, bool bad_point) {
    HandshakeMessage::ServerHello sh;
    sh.ephemeral_key = Bytes(32, 7);
    sh.identity_key.assign(keys.identity.verifying_key().begin(), keys.identity.verifying_key().end());
    sh.signed_prekey.assign(keys.signed_prekey.public_key.begin(), keys.signed_prekey.public_key.end());
    sh.prekey_signature.assign(keys.prekey_signature.begin(), keys.prekey_signature.end());
    // Flipping one bit keeps the signature at 64 bytes, so only the verification step can reject
    // it.
    if (bad_sig) sh.prekey_signature[5] ^= 1;
    if (bad_point) {  // y = 2 is not on the curve
      sh.identity_key.assign(32, 0);
      sh.identity_key[0] = 2;
    }
    sh.identity_key.resize(id_len);
    sh.signed_prekey.resize(spk_len);
    sh.prekey_signature.resize(sig_len);
    return HandshakeMessage(sh);
  };
  const std::string rejected = "Unexpected handshake message type from server";
  const std::string expected_binary = "Expected binary message during handshake";
  const HandshakeMessage accept(HandshakeMessage::ServerAccept{});
  struct Case {
    const char* name;
    Script script;
    // Expectations are compared as prefixes, so entries such as "Invalid prekey signature: " match
    // whatever detail follows.
    std::string relay, mux, tunnel;  // outermost message; "" = success
  };
  // The multiplexed tunnel reports its own texts for close frames, text frames, server errors and
  // accepts, while the relay and the full tunnel share theirs.
  const std::vector<Case> cases = {
      {"close frame", send(WsMessage::close_frame(CloseFrame{1000, "bye"})), expected_binary,
       "WebSocket closed during handshake", expected_binary},
      {"ping and pong are skipped, then text", then(send(WsMessage::ping()), then(send(WsMessage::pong()), send(WsMessage::text("hi")))),
       expected_binary, "Unexpected message during handshake: Text(\"hi\")", expected_binary},
      {"connection ends", [](WsStream& ws) -> asio::awaitable<void> { ws.close_transport(); co_return; },
       "WebSocket closed during handshake", "WebSocket closed during handshake", "WebSocket closed during handshake"},
      {"not JSON", send(WsMessage::binary(to_bytes("{"))), "Failed to parse ServerHello message",
       "Failed to parse ServerHello", "Failed to parse ServerHello message"},
      {"error variant", json(HandshakeMessage(HandshakeMessage::Error{403, "denied"})), rejected,
       "Server rejected handshake: denied (code 403)", rejected},
      {"server accept", json(accept), rejected, "Unexpected server response: " + accept.fmt_debug(), rejected},
      {"31-byte signed prekey", json(server_hello(32, 31, 64, false, false)), "", "Server signed prekey wrong length",
       "Server signed prekey has invalid length"},
      {"31-byte identity key", json(server_hello(31, 32, 64, false, false)), "", "Server identity key wrong length",
       "Server identity key has invalid length"},
      {"63-byte signature", json(server_hello(32, 32, 63, false, false)), "", "Prekey signature wrong length",
       "Prekey signature has invalid length"},
      {"bad signature", json(server_hello(32, 32, 64, true, false)), "", "Invalid prekey signature: ",
       "Invalid prekey signature: "},
      {"identity key off the curve", json(server_hello(32, 32, 64, false, true)), "", "Invalid server identity key: ",
       "Invalid server identity key: "},
  };
  // One scripted server is started per case, and all three kinds connect to it before it stops.
  for (const auto& c : cases) {
    test_server::Options o;
    Script script = c.script;
    // The handler keeps its own copy of the script instead of referring to the loop's case.
    o.handler = [script](WsStream& ws, const test_server::ConnInfo&) -> asio::awaitable<void> {
      auto hello = co_await ws.read();  // the client's Hello
      // A failed or empty read means no Hello arrived, so the script is not played.
      if (!hello || !*hello) co_return;
      co_await script(ws);
      // Stay until the client goes: closing with its automatic answers unread
      // would reset the connection and could drop what the script wrote.
      for (;;) {
        auto m = co_await ws.read();
        if (!m || !*m) break;
      }
    };
    start(o);
    for (auto kind : kKinds) {
      SCOPED_TRACE(std::string(c.name) + " / " + name_of(kind));
      TempDir hosts;
      cfg_.known_hosts_file = (hosts.path() / "kh.json").string();
      // An empty message list means only the handshake result is checked.
      auto out = connect(kind, {});
      const std::string& want = kind == TunnelKind::Relay ? c.relay : kind == TunnelKind::Multiplexed ? c.mux : c.tunnel;
      if (want.empty()) {
        EXPECT_TRUE(out.handshake) << out.handshake.error().report();
      } else {
        ASSERT_FALSE(out.handshake);
        EXPECT_EQ(out.handshake.error().message().substr(0, want.size()), want) << out.handshake.error().report();
      }
    }
    server_->stop();
  }
}

// The bound holds while the system resolver is slow to answer a server name.
// The test runs itself again in a mount namespace of its own, where
// /etc/resolv.conf names a nameserver of the test on loopback that never answers.
TEST(BoundedConnect, ASlowNameLookupDoesNotStretchTheBound) {
  // This variable is set only for the re-executed child, which runs inside the private mount
  // namespace that the parent branch below sets up.
  if (std::getenv("KAVLO_SLOW_RESOLVER_CHILD")) {
    asio::io_context ioc;
    asio::ip::udp::socket silent(ioc);
    boost::system::error_code ec;
    silent.open(asio::ip::udp::v4(), ec);
    // Opens a nameserver on loopback port 53 that receives queries but never replies. Errors
    // collect in ec, so failing to open or bind ends in a skip.
    silent.bind({asio::ip::make_address("127.0.0.77"), 53}, ec);
    if (ec) GTEST_SKIP() << "cannot listen on 127.0.0.77:53: " << ec.message();
    std::chrono::steady_clock::duration took{};
    // Measures how long the bounded connect to an unresolvable name takes under a 300 ms bound.
    auto r = run_client([&]() -> asio::awaitable<Result<void>> {
      const auto start = std::chrono::steady_clock::now();
      auto ws = co_await connect_tls_websocket_bounded("slow.kavlo.test", 443, "/", std::nullopt,
                                                       TlsFingerprint::Chrome, 300ms);
      took = std::chrono::steady_clock::now() - start;
      if (!ws) co_return std::move(ws).error();
      co_return Result<void>{};
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Timed out connecting to slow.kavlo.test:443 after 300 ms");
    // The resolv.conf written below sets timeout:5 with attempts:1. Finishing in under 3 s
    // therefore shows that the bound also cuts the name lookup short.
    EXPECT_LT(took, 3s);  // the resolver alone waits 5 s
    // A pending datagram on the silent socket shows the query really went to this nameserver
    // rather than failing some other way.
    EXPECT_GT(silent.available(ec), 0u) << "the lookup never reached the test's nameserver";
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::vector<std::string> unshare = {"unshare", "--mount", "--propagation", "private"};
  std::vector<std::string> probe = unshare;
  // Runs `unshare ... true` as a probe, so that a missing tool or capability leads to a skip
  // instead of a failure.
  probe.push_back("true");
  if (test::run(probe, {.out = test::Stream::null(), .err = test::Stream::null()}).status != 0)
    GTEST_SKIP() << "needs unshare and a mount namespace (CAP_SYS_ADMIN)";
  test::TempDir dir;
  const std::string conf = dir.file("resolv.conf", "nameserver 127.0.0.77\noptions timeout:5 attempts:1\n");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> argv = unshare;
  // Inside the private mount namespace, the bind mount replaces /etc/resolv.conf only for the
  // child. exec then runs this same binary, filtered to this one test.
  argv.insert(argv.end(), {"sh", "-c",
                           "mount --bind " + conf + " /etc/resolv.conf && exec " + self +
                               " --gtest_filter=BoundedConnect.ASlowNameLookupDoesNotStretchTheBound"});
  const auto child = test::run(argv, {.env = test::environment_with({{"KAVLO_SLOW_RESOLVER_CHILD", "1"}}),
                                      .out = test::Stream::pipe(),
                                      .err = test::Stream::same_as_out()});
  const int status = child.status;
  const std::string& out = child.out;
  // If the child skipped and passed nothing, the parent skips too and passes the child's output
  // along.
  if (out.find("[  SKIPPED ]") != std::string::npos && out.find("[  PASSED  ] 0") != std::string::npos)
    GTEST_SKIP() << out;
  EXPECT_EQ(status, 0) << out;
  // Requiring the summary "1 test" passed rules out a filter that matched nothing.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST_F(HandshakeTest, SilentServersAreBounded) {
  // A server that accepts TCP and never speaks TLS.
  asio::io_context ioc;
  // Binding to port 0 picks a free port. The kernel completes TCP connects into the listen backlog
  // even though nothing ever accepts them, so the client stalls in TLS.
  asio::ip::tcp::acceptor quiet(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  uint16_t quiet_port = quiet.local_endpoint().port();
  auto r = run_client([&]() -> asio::awaitable<Result<void>> {
    auto ws = co_await connect_tls_websocket_bounded("127.0.0.1", quiet_port, "/", std::nullopt,
                                                     TlsFingerprint::Chrome, 300ms);
    if (!ws) co_return std::move(ws).error();
    co_return Result<void>{};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Timed out connecting to 127.0.0.1:" + std::to_string(quiet_port) + " after 300 ms");

  // A server that never answers the Hello; and one that keeps the connection
  // busy with pongs (skipped, and no reason to wait longer) but never answers.
  test_server::Options withhold;
  withhold.withhold_reply = true;
  test_server::Options chatty;
  chatty.handler = [](WsStream& ws, const test_server::ConnInfo&) -> asio::awaitable<void> {
    (void)co_await ws.read();  // the Hello
    const auto pong = WsMessage::pong();
    while (co_await ws.write(pong)) co_await sleep_for(50ms);
  };
  // Both servers must yield the same timeout message: skipped pongs do not extend the 300 ms wait.
  for (const auto& o : {withhold, chatty}) {
    start(o);
    auto out = connect(TunnelKind::Multiplexed, {}, std::nullopt, 300ms);
    ASSERT_FALSE(out.handshake);
    EXPECT_EQ(out.handshake.error().message(), "No handshake reply from server within 300 ms");
    server_->stop();
  }
}

// The server delays each reply by 200 ms and closes after 2 messages. "a" and "b" are echoed,
// while "c" gets no reply, which sets ended_after.
TEST_F(HandshakeTest, ServerFaultsDelayAndMidStreamClose) {
  test_server::Options o;
  o.reply_delay = 200ms;
  o.close_after_messages = 2;
  start(o);
  auto out = connect(TunnelKind::Relay, {"a", "b", "c"});
  ASSERT_TRUE(out.handshake) << out.handshake.error().report();
  EXPECT_EQ(out.echoed, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(out.ended_after);
}

// After a restart, the identity key, bundle file and certificate must all be unchanged, and a
// relay connection using the reread bundle must still complete.
TEST_F(HandshakeTest, ServerKeepsItsKeysAcrossRestarts) {
  start();
  auto key = server_->identity_key();
  auto bundle_text = read_text_file(server_->bundle_file()).value();
  auto cert = read_text_file(server_->cert_file()).value();
  server_->stop();
  start();
  EXPECT_EQ(server_->identity_key(), key);
  EXPECT_EQ(read_text_file(server_->bundle_file()).value(), bundle_text);
  EXPECT_EQ(read_text_file(server_->cert_file()).value(), cert);
  EXPECT_TRUE(connect(TunnelKind::Relay).handshake);
}

}  // namespace
}  // namespace kavlo::tunnel
