#include "core/protocol/ratchet_message.hpp"

#include <gtest/gtest.h>

namespace kavlo::protocol {
namespace {

RatchetMessage sample(bool with_key, size_t ct_len) {
  RatchetMessage m;
  if (with_key) {
    RatchetPublicKey k;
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
      SCOPED_TRACE(testing::Message() << "key=" << with_key << " len=" << len);
      const auto m = sample(with_key, len);
      auto bytes = m.serialize();
      ASSERT_TRUE(bytes);
      EXPECT_EQ(bytes->size(), (with_key ? 62u : 30u) + len);
      EXPECT_EQ(bytes->size(), m.serialized_size());
      auto back = RatchetMessage::deserialize(*bytes);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, m);
    }
  }
}

}  // namespace
}  // namespace kavlo::protocol
