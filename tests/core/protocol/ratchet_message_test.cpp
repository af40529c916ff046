/*
 * Tests RatchetMessage's binary envelope through round trips built by sample, encodings of vector
 * records, each MessageType's byte, and rejection of cut or lying input built by envelope. The
 * layout these tests rely on starts with a tag byte, followed by a 32-byte key when the tag is 1.
 * Next come n and pn as 4-byte little-endian values, a type byte and a 12-byte nonce. An 8-byte
 * little-endian ciphertext length then precedes the ciphertext.
 */
#include "core/protocol/ratchet_message.hpp"

#include <gtest/gtest.h>

#include "core/protocol/testing_vectors.hpp"

namespace kavlo::protocol {
namespace {

using namespace testing;

// Key bytes count up from 0xA0 and ciphertext bytes are i*7 cut to 8 bits, so each field holds
// distinct content.
RatchetMessage sample(bool with_key, size_t ct_len) {
  RatchetMessage m;
  if (with_key) {
    RatchetPublicKey k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xA0 + i);
    m.header.dh = k;
  }
  m.header.n = 0x01020304;
  m.header.pn = 7;
  m.header.msg_type = to_byte(MessageType::Control);
  for (size_t i = 0; i < m.nonce.size(); ++i) m.nonce[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < ct_len; ++i) m.ciphertext.push_back(static_cast<uint8_t>(i * 7));
  return m;
}

TEST(RatchetMessage, RoundTripsWithAndWithoutKey) {
  for (bool with_key : {true, false}) {
    for (size_t len : {size_t{0}, size_t{16}, size_t{8274}}) {
      SCOPED_TRACE(::testing::Message() << "key=" << with_key << " len=" << len);
      const auto m = sample(with_key, len);
      auto bytes = m.serialize();
      ASSERT_TRUE(bytes);
      // Worked size: 1 + 4 + 4 + 1 + 12 + 8 = 30 without a key, and the key adds 32 for 62.
      EXPECT_EQ(bytes->size(), (with_key ? 62u : 30u) + len);
      EXPECT_EQ(bytes->size(), m.serialized_size());
      auto back = RatchetMessage::deserialize(*bytes);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, m);
    }
  }
}

TEST(RatchetMessage, MatchesIndependentVectors) {
  const auto vectors = load_vectors("binary_vectors.txt", "ratchet");
  ASSERT_FALSE(vectors.empty());
  for (auto v : vectors) {
    SCOPED_TRACE(v["comment"]);
    RatchetMessage m;
    // "-" means no key. Otherwise the hex must be exactly the key's size before it is copied in.
    if (v["dh"] != "-") {
      RatchetPublicKey k{};
      const auto b = unhex(v["dh"]);
      ASSERT_EQ(b.size(), k.size());
      std::copy(b.begin(), b.end(), k.begin());
      m.header.dh = k;
    }
    m.header.n = static_cast<uint32_t>(std::stoul(v["n"]));
    m.header.pn = static_cast<uint32_t>(std::stoul(v["pn"]));
    m.header.msg_type = static_cast<uint8_t>(std::stoul(v["type"]));
    const auto nonce = unhex(v["nonce"]);
    std::copy(nonce.begin(), nonce.end(), m.nonce.begin());
    m.ciphertext = unhex(v["ciphertext"]);

    auto wire = m.serialize();
    ASSERT_TRUE(wire);
    EXPECT_EQ(hex(*wire), v["wire"]);
    auto back = RatchetMessage::deserialize(unhex(v["wire"]));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, m);
  }
}

TEST(MessageType, BytesMatchIndependentTable) {
  const std::map<std::string, MessageType> kByName = {
      {"Data", MessageType::Data},         {"Control", MessageType::Control},
      {"DnsQuery", MessageType::DnsQuery}, {"DnsResponse", MessageType::DnsResponse},
      {"VirtualIp", MessageType::VirtualIp},
  };
  const auto vectors = load_vectors("binary_vectors.txt", "msgtype");
  // Counts must match, so an extra or missing record fails before any byte is compared.
  ASSERT_EQ(vectors.size(), kByName.size());
  for (auto v : vectors) {
    SCOPED_TRACE(v["name"]);
    ASSERT_TRUE(kByName.count(v["name"]));
    EXPECT_EQ(to_byte(kByName.at(v["name"])), std::stoul(v["value"]));
  }
}

// Builds an envelope by hand so that lengths and tags can lie.
Bytes envelope(uint8_t tag, uint64_t claimed_len, size_t actual_ct) {
  // Only tag 1 gets the 32 key bytes. Any other tag goes straight to the header, so tag 2
  // exercises the tag check and not a short read.
  Bytes b{tag};
  if (tag == 1) b.insert(b.end(), 32, 0x11);
  b.insert(b.end(), {1, 0, 0, 0, 2, 0, 0, 0, 0x01});  // n, pn, type
  b.insert(b.end(), 12, 0x22);                        // nonce
  // claimed_len is written little-endian whatever number of ciphertext bytes follows.
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(claimed_len >> (8 * i)));
  b.insert(b.end(), actual_ct, 0x33);
  return b;
}

TEST(RatchetMessage, RejectsMalformedInput) {
  const std::string eof = "RatchetMessage deserialize: io error: unexpected end of file";
  // full is 62 + 16 = 78 bytes. Cutting at 20 ends inside the key, and cutting at 45 ends inside
  // the nonce, which spans bytes 42 to 53.
  const Bytes full = envelope(1, 16, 16);
  // keyless is the 30-byte minimum, so dropping one byte leaves 29 and cuts the length field.
  const Bytes keyless = envelope(0, 0, 0);
  // Lengths of 2^40 and 2^64-1 with only a few bytes present must report end of file, the same as
  // a length one byte short.
  const struct {
    const char* name;
    Bytes in;
    std::string error;
  } kCases[] = {
      {"empty", {}, eof},
      {"tag 2", envelope(2, 0, 0), "RatchetMessage deserialize: tag for enum is not valid, found 2"},
      {"tag 255", {0xFF}, "RatchetMessage deserialize: tag for enum is not valid, found 255"},
      {"key cut short", Bytes(full.begin(), full.begin() + 20), eof},
      {"header cut inside nonce", Bytes(full.begin(), full.begin() + 45), eof},
      {"29 bytes without key", Bytes(keyless.begin(), keyless.end() - 1), eof},
      {"ciphertext one short", envelope(1, 16, 15), eof},
      {"length 2^40, 100 bytes present", envelope(1, uint64_t{1} << 40, 100), eof},
      {"length 2^64-1", envelope(0, ~uint64_t{0}, 3), eof},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = RatchetMessage::deserialize(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(RatchetMessage, AcceptsEmptyCiphertextAndIgnoresTrailingBytes) {
  auto empty = RatchetMessage::deserialize(envelope(0, 0, 0));
  ASSERT_TRUE(empty);
  // Tag 0 decodes to no key.
  EXPECT_FALSE(empty->header.dh);
  EXPECT_TRUE(empty->ciphertext.empty());

  Bytes extra = envelope(1, 16, 16);
  // The three bytes after the 16 claimed ciphertext bytes stay unread.
  extra.insert(extra.end(), {9, 9, 9});
  auto m = RatchetMessage::deserialize(extra);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ciphertext, Bytes(16, 0x33));
  EXPECT_EQ(m->header.n, 1u);
  EXPECT_EQ(m->header.pn, 2u);
}

}  // namespace
}  // namespace kavlo::protocol
