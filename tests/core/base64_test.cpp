#include "core/base64.hpp"

#include <gtest/gtest.h>

namespace kavlo {
namespace {

TEST(Base64, EncodesAndDecodesRfc4648Vectors) {
  const struct { const char* plain; const char* encoded; } kCases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.encoded);
    auto d = base64_decode(c.encoded);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, to_bytes(c.plain));
  }
}

TEST(Base64, UsesTheStandardAlphabet) {
  const Bytes all_high = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(all_high), "+/+/");
  EXPECT_EQ(*base64_decode("+/+/"), all_high);
}

// The four failure texts, and which one wins when several apply: a bad byte
// anywhere is reported first, then a 6-bit remainder, then the "=" fill, then
// stray bits in the last symbol.
TEST(Base64, RejectsNonCanonicalInputInAFixedOrder) {
  const struct { const char* text; const char* message; } kCases[] = {
      {"Zm9v-w==", "Invalid byte 45, offset 4."},      // URL-safe alphabet
      {"Zm9v_w==", "Invalid byte 95, offset 4."},
      {" Zm9v", "Invalid byte 32, offset 0."},          // no trimming
      {"Zm8=\n", "Invalid byte 10, offset 4."},
      {"Zg==Zg==", "Invalid byte 90, offset 4."},       // a symbol after the fill
      {"Z=g=", "Invalid byte 103, offset 2."},
      {"Zm9vY", "Encoded text cannot have a 6-bit remainder."},
      {"Zm9vY===", "Encoded text cannot have a 6-bit remainder."},
      {"Z", "Encoded text cannot have a 6-bit remainder."},
      {"Zm8", "Invalid padding"},                       // fill missing
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"Zm8==", "Invalid padding"},
      {"====", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},   // low 4 bits of "h" set
      {"Zm9=", "Invalid last symbol 57, offset 2."},    // low 2 bits of "9" set
      // Several faults at once: the earliest rule in the order wins.
      {"Zh=!", "Invalid byte 33, offset 3."},
      {"Zh", "Invalid padding"},
      {"Zm9vY!", "Invalid byte 33, offset 5."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto d = base64_decode(c.text);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.message);
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  Bytes data;
  for (int i = 0; i < 300; ++i) {
    auto d = base64_decode(base64_encode(data));
    ASSERT_TRUE(d);
    ASSERT_EQ(*d, data);
    data.push_back(static_cast<uint8_t>(i * 7 + 3));
  }
}

}  // namespace
}  // namespace kavlo
