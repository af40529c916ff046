#include "core/crypto/ratchet.hpp"

#include <gtest/gtest.h>

#include <new>
#include <random>

#include "core/crypto/aead.hpp"
#include "core/crypto/ratchet_responder.hpp"
#include "core/crypto/scripted_random.hpp"
#include "core/crypto/vector_file.hpp"

namespace kavlo::crypto {
namespace {

using test::read_vectors;
using test::ScriptedRandom;

constexpr uint8_t kData = 0x01;

Bytes wire(const RatchetMessage& m) { return *m.serialize(); }

SecretKey random_secret() {
  SecretKey k;
  system_random().fill(k.array());
  return k;
}

// halves splits `b` into a gather list: the way the tunnels pass a padded frame.
std::vector<ByteView> halves(ByteView b) { return {b.first(b.size() / 2), ByteView{}, b.subspan(b.size() / 2)}; }

// The transcript was computed by the Python models of both sides, from the
// written rules only; replaying it checks every key, header and byte on the
// wire, the first and second DH step included. It is replayed through the
// message calls and again through the in-place ones (sealed into the wire
// buffer, opened where the bytes lie).
TEST(Ratchet, SessionMatchesIndependentTranscript) {
  auto records = read_vectors("ratchet.txt");
  ASSERT_FALSE(records.empty());
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "messages");
    const auto& start = records.front();
    SecretKey sk(start.bytes("SharedSecret"));
    ScriptedRandom client_rng, server_rng;
    client_rng.push(start.bytes("ClientRatchetSecret"));
    server_rng.push(start.bytes("ServerRatchetSecret"));
    auto client = ratchet_init_initiator(sk, client_rng);
    auto server = RatchetResponder::init(sk, server_rng);

    for (size_t i = 1; i < records.size(); ++i) {
      const auto& r = records[i];
      SCOPED_TRACE(testing::Message() << "record at line " << r.line);
      const std::string step = r.text("Step");
      if (step == "client_send" || step == "server_send") {
        if (r.has("RotateSecret")) {
          server_rng.push(r.bytes("RotateSecret"));
          ASSERT_TRUE(server.step());
        }
        ScriptedRandom& rng = step == "client_send" ? client_rng : server_rng;
        rng.push(r.bytes("Nonce"));
        const Bytes plain = r.bytes("Plaintext"), type = r.bytes("Type");
        const auto parts = halves(plain);
        CoreResult<Bytes> sent = [&]() -> CoreResult<Bytes> {
          if (in_place) return step == "client_send" ? ratchet_encrypt_wire(client, parts, type)
                                                     : server.encrypt_wire(parts, type[0]);
          auto m = step == "client_send" ? ratchet_encrypt(client, plain, type) : server.encrypt(plain, type[0]);
          if (!m) return std::move(m).error();
          return wire(*m);
        }();
        ASSERT_TRUE(sent) << sent.error().display();
        EXPECT_EQ(*sent, r.bytes("Message"));
      } else {
        if (r.has("StepSecret")) client_rng.push(r.bytes("StepSecret"));
        Bytes bytes = r.bytes("Message");
        Bytes plain;
        if (in_place) {
          auto env = protocol::RatchetEnvelope::read(bytes);
          ASSERT_TRUE(env);
          auto opened = step == "client_recv" ? ratchet_decrypt_in_place(client, *env, bytes)
                                              : server.decrypt_in_place(*env, bytes);
          ASSERT_TRUE(opened) << opened.error().display();
          plain.assign(opened->begin(), opened->end());
        } else {
          auto m = RatchetMessage::deserialize(bytes);
          ASSERT_TRUE(m);
          auto opened = step == "client_recv" ? ratchet_decrypt(client, *m) : server.decrypt(*m);
          ASSERT_TRUE(opened) << opened.error().display();
          plain = std::move(*opened);
        }
        EXPECT_EQ(plain, r.bytes("Plaintext"));
      }
      ASSERT_EQ(client_rng.pending(), 0u) << "the client drew fewer random values than expected";
      ASSERT_EQ(server_rng.pending(), 0u);
    }
  }
}

// SeededRandom is a repeatable generator: a copy draws what the original will.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(uint64_t seed) : g_(seed) {}
  void fill(std::span<uint8_t> out) override {
    for (auto& b : out) b = static_cast<uint8_t>(g_());
  }

 private:
  std::mt19937_64 g_;
};

// open_in_place opens `m` from its wire bytes where they lie, as the receive loops do.
template <class Side>
CoreResult<Bytes> open_in_place(Side& side, const RatchetMessage& m) {
  Bytes bytes = wire(m);
  auto env = protocol::RatchetEnvelope::read(bytes);
  EXPECT_TRUE(env);
  if (!env) return CoreError::decryption_failed("no envelope");
  auto opened = [&] {
    if constexpr (std::is_same_v<Side, RatchetState>) return ratchet_decrypt_in_place(side, *env, bytes);
    else return side.decrypt_in_place(*env, bytes);
  }();
  if (!opened) return std::move(opened).error();
  return Bytes(opened->begin(), opened->end());
}

// Every message a RatchetPair test opens or refuses is also opened in place by
// a twin of the receiving side: both ways must agree on the result and on the
// state they leave.
class RatchetPair : public ::testing::Test {
 protected:
  RatchetPair()
      : sk_(random_secret()), client(ratchet_init_initiator(sk_, client_rng_)), server(RatchetResponder::init(sk_)) {}

  RatchetMessage from_server(std::string_view text, uint8_t type = kData) {
    auto m = server.encrypt(as_bytes(text), type);
    EXPECT_TRUE(m);
    return *m;
  }
  RatchetMessage from_client(std::string_view text) {
    auto m = ratchet_encrypt(client, as_bytes(text), MessageType::Data);
    EXPECT_TRUE(m);
    return *m;
  }
  // decrypt opens `m` on `side` and, on a twin of it, in place; both must agree.
  template <class Side>
  CoreResult<Bytes> decrypt(Side& side, const RatchetMessage& m) {
    Side twin = side;
    SeededRandom twin_rng = client_rng_;  // a client DH step draws the same key on both
    if constexpr (std::is_same_v<Side, RatchetState>) twin.rng = &twin_rng;
    CoreResult<Bytes> r = [&] {
      if constexpr (std::is_same_v<Side, RatchetState>) return ratchet_decrypt(side, m);
      else return side.decrypt(m);
    }();
    auto in_place = open_in_place(twin, m);
    EXPECT_EQ(bool(in_place), bool(r));
    if (r && in_place) {
      EXPECT_EQ(*in_place, *r);
    } else if (!r && !in_place) {
      EXPECT_EQ(in_place.error().display(), r.error().display());
    }
    EXPECT_TRUE(twin == side) << "opening in place left another state";
    return r;
  }
  template <class Side>
  void expect_opens(Side& side, const RatchetMessage& m, std::string_view text) {
    auto plain = decrypt(side, m);
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(as_chars(*plain), text);
  }
  // expect_refused checks the error text and that nothing changed.
  template <class Side>
  void expect_refused(Side& side, const RatchetMessage& m, std::string_view display) {
    Side before = side;
    auto r = decrypt(side, m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), display);
    EXPECT_TRUE(side == before) << "a refused message changed the state";
  }
  // handshake gives the server the client's key and the client the server's.
  void handshake() {
    expect_opens(server, from_client("hi"), "hi");
    expect_opens(client, from_server("hello"), "hello");
  }

  SeededRandom client_rng_{20261212};
  SecretKey sk_;
  RatchetState client;
  RatchetResponder server;
};

TEST_F(RatchetPair, ConversationWithManyStepsAndBothDirections) {
  std::mt19937 rnd(7);
  int steps = 0;
  for (int round = 0; round < 300; ++round) {
    std::string text = "frame " + std::to_string(round) + std::string(rnd() % 300, 'x');
    switch (rnd() % 3) {
      case 0: expect_opens(server, from_client(text), text); break;
      case 1: expect_opens(client, from_server(text), text); break;
      default:
        if (server.can_step()) {
          ASSERT_TRUE(server.step());
          ++steps;
        }
    }
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(steps, 20);  // the walk really exercised the DH steps
}

// Out of order within one chain: the skipped keys are kept, each opens once,
// and a second delivery is too old. Both directions.
TEST_F(RatchetPair, OutOfOrderAndReplayWithinAChain) {
  handshake();  // client recv_count 1, server recv_count 1
  std::vector<RatchetMessage> s;
  for (int i = 0; i < 5; ++i) s.push_back(from_server("s" + std::to_string(i + 1)));  // n = 1..5
  expect_opens(client, s[0], "s1");
  ASSERT_EQ(client.recv_count, 2u);
  expect_opens(client, s[4], "s5");  // n = 5: keys 2, 3, 4 stored
  EXPECT_EQ(client.recv_count, 6u);
  EXPECT_EQ(client.skipped_keys.size(), 3u);
  expect_opens(client, s[2], "s3");
  expect_refused(client, s[2], "decryption failed: Message too old: target=3, current=6");
  expect_opens(client, s[1], "s2");
  expect_opens(client, s[3], "s4");
  EXPECT_TRUE(client.skipped_keys.empty());
  expect_refused(client, s[4], "decryption failed: Message too old: target=5, current=6");

  std::vector<RatchetMessage> c;
  for (int i = 0; i < 4; ++i) c.push_back(from_client("c" + std::to_string(i + 1)));  // n = 1..4
  expect_opens(server, c[3], "c4");
  expect_opens(server, c[0], "c1");
  expect_refused(server, c[0], "decryption failed: Message too old: target=1, current=5");
  expect_opens(server, c[2], "c3");
  expect_opens(server, c[1], "c2");
  EXPECT_TRUE(server.skipped_keys().empty());
}

// A frame from the old chain that arrives after a DH step opens with the key
// stored when the step skipped past it.
TEST_F(RatchetPair, LateFrameFromBeforeAStep) {
  handshake();
  auto late = from_server("late");
  auto on_time = from_server("on time");
  expect_opens(client, on_time, "on time");  // stores the key of `late`
  expect_opens(server, from_client("ack"), "ack");
  ASSERT_TRUE(server.step());
  expect_opens(client, from_server("new chain"), "new chain");
  expect_opens(client, late, "late");
  EXPECT_TRUE(client.skipped_keys.empty());
  // The client's next messages travel under its new key and the server follows.
  expect_opens(server, from_client("after step"), "after step");
}

// The server numbers its frames across chains. If the first frame of a new
// chain comes before a missing frame of the old one, the rules open it with
// the wrong key: it is refused without a trace, and opens once the gap is filled.
TEST_F(RatchetPair, NewChainNeedsTheOldChainComplete) {
  handshake();
  auto missing = from_server("missing");
  expect_opens(server, from_client("ack"), "ack");
  ASSERT_TRUE(server.step());
  auto first_of_new = from_server("first of new chain");
  expect_refused(client, first_of_new, "decryption failed: decryption failed: aead::Error");
  expect_opens(client, missing, "missing");
  expect_opens(client, first_of_new, "first of new chain");
}

TEST_F(RatchetPair, SkipLimitsAndEviction) {
  handshake();  // client recv_count 1
  std::vector<RatchetMessage> s;
  for (int i = 0; i < 1010; ++i) s.push_back(from_server("m" + std::to_string(i + 1)));  // n = 1..1010

  // n = recv_count + 1001 is refused; n = recv_count + 1000 stores 1000 keys.
  expect_refused(client, s[1001], "decryption failed: Too many skipped messages");
  expect_opens(client, s[1000], "m1001");
  EXPECT_EQ(client.skipped_keys.size(), 1000u);
  EXPECT_EQ(client.recv_count, 1002u);

  // Four more skipped keys evict the four stored longest ago (n = 1..4).
  expect_opens(client, s[1005], "m1006");
  EXPECT_EQ(client.skipped_keys.size(), 1000u);
  expect_refused(client, s[0], "decryption failed: Message too old: target=1, current=1007");
  expect_refused(client, s[3], "decryption failed: Message too old: target=4, current=1007");
  expect_opens(client, s[4], "m5");
}

TEST_F(RatchetPair, SkipUpToPnAtAStepIsBounded) {
  handshake();
  for (int i = 0; i < 1001; ++i) from_server("lost");  // n = 1..1001, never delivered
  expect_opens(server, from_client("ack"), "ack");
  ASSERT_TRUE(server.step());
  auto m = from_server("new chain");  // n = pn = 1002; the client's recv_count is 1
  expect_refused(client, m, "decryption failed: Too many skipped messages");
}

// Any change to the envelope makes the message fail, and a failed message
// leaves no trace. Exempt are the fields that pick no key for this message:
// `pn` (read only to skip old-chain keys) and a ratchet key the receiver has
// not seen before: the first one is only recorded, and the client's receiving
// chain after a step comes from the server's older keys, so the new key only
// shapes what the client sends next. Both directions, on messages that take
// the first key, a DH step and skipped keys.
TEST_F(RatchetPair, TamperedMessagesFailAndChangeNothing) {
  auto check = [&](auto& side, const RatchetMessage& genuine, std::string_view text, bool key_checked) {
    const Bytes bytes = wire(genuine);
    const size_t pn_at = 1 + 32 + 4;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i >= pn_at && i < pn_at + 4) continue;
      if (!key_checked && i >= 1 && i < 33) continue;
      for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
        SCOPED_TRACE(testing::Message() << "byte " << i << " mask " << int{mask});
        Bytes bad = bytes;
        bad[i] ^= mask;
        auto m = RatchetMessage::deserialize(bad);
        if (!m) continue;  // the envelope no longer parses
        auto before = side;
        EXPECT_FALSE(decrypt(side, *m));
        EXPECT_TRUE(side == before);
      }
    }
    expect_opens(side, genuine, text);  // the genuine message still opens
  };

  auto first_client = from_client("first from client");
  check(server, first_client, "first from client", false);  // server takes the client's key
  auto first_server = from_server("first from server");
  check(client, first_server, "first from server", false);  // client takes the server's key

  ASSERT_TRUE(server.step());
  auto step = from_server("first of a new chain");
  check(client, step, "first of a new chain", false);  // client DH step
  from_server("never delivered");
  auto skip = from_server("skips one");
  check(client, skip, "skips one", true);  // stores one key

  auto answer = from_client("under the new key");
  check(server, answer, "under the new key", true);  // server's receiving step
}

TEST_F(RatchetPair, MessageTypeIsTheAssociatedData) {
  handshake();
  auto m = from_server("typed", 0x0D);
  EXPECT_EQ(m.header.msg_type, 0x0D);
  auto altered = m;
  altered.header.msg_type = kData;
  expect_refused(client, altered, "decryption failed: decryption failed: aead::Error");
  expect_opens(client, m, "typed");
  // The client takes the type from the caller's first byte, 0 when none.
  auto untyped = ratchet_encrypt(client, as_bytes("x"), ByteView{});
  ASSERT_TRUE(untyped);
  EXPECT_EQ(untyped->header.msg_type, 0);
  expect_opens(server, *untyped, "x");
}

// A stored key is used up only by a message it opens: a forged message under
// a stored id leaves the key for the genuine one.
TEST_F(RatchetPair, StoredKeySurvivesAForgery) {
  handshake();
  auto held = from_server("held back");
  expect_opens(client, from_server("ahead"), "ahead");
  ASSERT_EQ(client.skipped_keys.size(), 1u);
  auto forged = held;
  forged.ciphertext[0] ^= 1;
  expect_refused(client, forged, "decryption failed: aead::Error");  // the AEAD's own error
  expect_opens(client, held, "held back");
  EXPECT_TRUE(client.skipped_keys.empty());
}

TEST_F(RatchetPair, CiphertextSizeLimit) {
  handshake();
  // The largest allowed ciphertext (1 MiB with its tag) travels.
  std::string big(kMaxRatchetCiphertext - 16, 'b');
  auto m = from_server(big);
  ASSERT_EQ(m.ciphertext.size(), kMaxRatchetCiphertext);
  expect_opens(client, m, big);
  auto too_big = from_server("y");
  too_big.ciphertext.resize(kMaxRatchetCiphertext + 1);
  expect_refused(client, too_big, "decryption failed: Message too large: 1048577 bytes (max 1048576)");
  expect_refused(server, too_big, "decryption failed: Message too large: 1048577 bytes (max 1048576)");
}

// A plaintext past the AEAD's limit is refused, worded as every AEAD failure
// is, before anything is read or changed. The parts all view one buffer.
TEST_F(RatchetPair, OversizePlaintextRefusedAsTheAeadRefusesIt) {
  handshake();
  const Bytes mib(1u << 20, 0x5a);
  const std::vector<ByteView> parts(kAeadMaxPlaintext / mib.size() + 1, ByteView(mib));
  RatchetState before = client;
  auto sealed = ratchet_encrypt_wire(client, parts, MessageType::Data);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().display(), "encryption failed: encryption failed: aead::Error");
  EXPECT_TRUE(client == before);
}

TEST(Ratchet, MissingChainsAreErrorsNotCrashes) {
  RatchetState empty;
  auto sealed = ratchet_encrypt(empty, as_bytes("x"), MessageType::Data);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().display(), "encryption failed: No sending chain");
  const ByteView x = as_bytes("x");
  auto wire_sealed = ratchet_encrypt_wire(empty, std::span(&x, 1), MessageType::Data);
  ASSERT_FALSE(wire_sealed);
  EXPECT_EQ(wire_sealed.error().display(), "encryption failed: No sending chain");

  auto client = ratchet_init_initiator(random_secret());
  auto m = *ratchet_encrypt(client, as_bytes("x"), MessageType::Data);
  RatchetState before = empty;
  auto opened = ratchet_decrypt(empty, m);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), "decryption failed: No receiving chain");
  EXPECT_TRUE(empty == before);  // not even the remote key was taken
}

TEST(Ratchet, DroppingAStateWipesItsKeysAndCounters) {
  alignas(RatchetState) unsigned char storage[sizeof(RatchetState)];
  auto* s = new (storage) RatchetState(ratchet_init_initiator(random_secret()));
  s->send_count = 7;
  s->dh_remote = PublicKey{9, 9, 9};
  const size_t root_at = reinterpret_cast<unsigned char*>(s->root_key.data()) - storage;
  const size_t send_at = reinterpret_cast<unsigned char*>(&s->send_count) - storage;
  const size_t chain_at = reinterpret_cast<unsigned char*>(s->chain_send->data()) - storage;
  const size_t secret_at = reinterpret_cast<unsigned char*>(s->dh_self->secret.data()) - storage;
  const size_t remote_at = reinterpret_cast<unsigned char*>(s->dh_remote->data()) - storage;
  s->~RatchetState();
  auto zero = [&](size_t at, size_t n) {
    return std::all_of(storage + at, storage + at + n, [](unsigned char c) { return c == 0; });
  };
  EXPECT_TRUE(zero(root_at, 32));
  EXPECT_TRUE(zero(chain_at, 32));
  EXPECT_TRUE(zero(secret_at, 32));
  EXPECT_TRUE(zero(send_at, 4));
  EXPECT_TRUE(zero(remote_at, 32));
}

}  // namespace
}  // namespace kavlo::crypto
