// ByteBuffer's room, fresh or taken back from its thread's pool.

#include "client/transport/byte_buffer.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace kavlo::transport {
namespace {

// fill_and_check writes every byte of the room asked for (a sanitizer build
// catches a smaller allocation) and reads the buffer back.
void fill_and_check(ByteBuffer& b, size_t n, uint8_t seed) {
  uint8_t* p = b.grow(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i);
  ASSERT_EQ(b.size(), n);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(b.data()[i], static_cast<uint8_t>(seed + i)) << i;
}

TEST(ByteBuffer, RoomGivenBackServesLaterBuffersThatFitIt) {
  constexpr size_t K = 1024;
  constexpr int kFresh = -1;
  // Each case runs on a thread of its own: a fresh, empty pool.
  struct Case {
    const char* what;
    std::vector<size_t> given;  // room held at once, then dropped
    std::vector<size_t> asked;  // empty buffers asking for room, one after another, all kept
    std::vector<int> from;      // which given room each receives, or fresh room of the size asked
  };
  const std::vector<Case> cases{
      {"nothing pooled", {}, {3000}, {kFresh}},
      {"the exact size", {16 * K}, {16 * K}, {0}},
      {"the smallest that fits", {24 * K, 16 * K, 64 * K}, {12 * K, 12 * K}, {1, 0}},
      {"none fits", {16 * K}, {64 * K}, {kFresh}},
      {"far larger than asked is not lent", {64 * K}, {5000}, {kFresh}},
      {"small asks never take", {8 * K}, {3000}, {kFresh}},
      {"too large to keep", {768 * K}, {400 * K}, {kFresh}},
      {"bounded in bytes", {512 * K, 512 * K, 512 * K}, {400 * K, 400 * K, 400 * K}, {0, 1, kFresh}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::thread([&] {
      std::vector<const uint8_t*> given;
      {
        std::vector<ByteBuffer> held(c.given.size());
        for (size_t i = 0; i < c.given.size(); ++i) {
          fill_and_check(held[i], c.given[i], 1);
          given.push_back(held[i].data());
        }
      }
      std::vector<ByteBuffer> taken(c.asked.size());
      for (size_t i = 0; i < c.asked.size(); ++i) {
        fill_and_check(taken[i], c.asked[i], 7);
        if (c.from[i] == kFresh) {
          EXPECT_EQ(taken[i].capacity(), c.asked[i]) << i;
        } else {
          EXPECT_EQ(taken[i].data(), given[static_cast<size_t>(c.from[i])]) << i;
          EXPECT_EQ(taken[i].capacity(), c.given[static_cast<size_t>(c.from[i])]) << i;
        }
      }
      // Growing past taken room keeps what was written.
      ByteBuffer& b = taken.front();
      const size_t before = b.size();
      b.grow(b.capacity() + 1);
      for (size_t i = 0; i < before; ++i) ASSERT_EQ(b.data()[i], static_cast<uint8_t>(7 + i));
      // Given back and asked again on the same thread: room comes back whole.
      b.release();
      EXPECT_EQ(b.size(), 0u);
      fill_and_check(b, c.asked.front(), 9);
    }).join();
  }
}

}  // namespace
}  // namespace kavlo::transport
