/*
 * Checks the byte reader and writer: fixed-width integers in both byte orders, refusal of reads
 * past the end, and an overflow-free sum test.
 */
#include "core/bytes.hpp"

#include <gtest/gtest.h>

namespace kavlo {
namespace {

TEST(Reader, ReadsBothByteOrdersAndRefusesShortInput) {
  const Bytes in = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  Reader r(in);
  uint16_t be = 0;
  uint32_t le = 0;
  ASSERT_TRUE(r.u16be(be));
  ASSERT_TRUE(r.u32le(le));
  // Big-endian reads the first two bytes high first (0x01, 0x02 gives 0x0102); little-endian reads
  // the next four low first (0x03..0x06 gives 0x06050403).
  EXPECT_EQ(be, 0x0102);
  EXPECT_EQ(le, 0x06050403u);
  EXPECT_TRUE(r.empty());
  uint8_t b = 0;
  EXPECT_FALSE(r.u8(b));
  ByteView v;
  // A fresh reader over six bytes cannot give seven, so the refusal comes from length alone.
  EXPECT_FALSE(Reader(in).bytes(7, v));
}

TEST(Writer, RoundTripsThroughReader) {
  Bytes out;
  Writer w(out);
  w.u64le(0x0102030405060708ull);
  w.u32be(0xA1B2C3D4u);
  EXPECT_EQ(out, (Bytes{8, 7, 6, 5, 4, 3, 2, 1, 0xA1, 0xB2, 0xC3, 0xD4}));
  Reader r(out);
  uint64_t a = 0;
  uint32_t c = 0;
  ASSERT_TRUE(r.u64le(a) && r.u32be(c) && r.empty());
  EXPECT_EQ(a, 0x0102030405060708ull);
  EXPECT_EQ(c, 0xA1B2C3D4u);
}

TEST(SumExceeds, NeverOverflows) {
  EXPECT_FALSE(sum_exceeds(1, 2, 3));
  EXPECT_TRUE(sum_exceeds(2, 2, 3));
  // Plain addition of SIZE_MAX twice wraps to SIZE_MAX - 1, which is not above SIZE_MAX, so a
  // wrapping check would answer false here.
  EXPECT_TRUE(sum_exceeds(SIZE_MAX, SIZE_MAX, SIZE_MAX));
}

}  // namespace
}  // namespace kavlo
