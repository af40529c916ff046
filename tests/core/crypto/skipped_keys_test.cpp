#include "core/crypto/skipped_keys.hpp"

#include <gtest/gtest.h>

namespace kavlo::crypto {
namespace {

SecretKey key(uint32_t i) {
  SecretKey k;
  std::memcpy(k.data(), &i, sizeof i);
  k.data()[31] = 0xAA;
  return k;
}

const PublicKey kA{1}, kB{2};

TEST(SkippedKeyStore, IdsDistinguishChainAndNumber) {
  SkippedKeyStore s;
  s.insert(kA, 1, key(1));
  s.insert(kB, 1, key(2));
  s.insert(std::nullopt, 1, key(3));  // no remote key known yet: the empty id
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(*s.find(kA, 1), key(1));
  EXPECT_EQ(*s.find(kB, 1), key(2));
  EXPECT_EQ(*s.find(std::nullopt, 1), key(3));
  EXPECT_EQ(s.find(kA, 2), nullptr);
  s.erase(kB, 1);
  s.erase(kB, 1);  // absent: ignored
  EXPECT_EQ(s.find(kB, 1), nullptr);
  EXPECT_EQ(s.size(), 2u);
}

TEST(SkippedKeyStore, EvictsTheEntryInsertedOrReplacedLongestAgo) {
  SkippedKeyStore s;
  for (uint32_t n = 0; n < SkippedKeyStore::kCapacity; ++n) s.insert(kA, n, key(n));
  s.insert(kA, 0, key(7000));  // replacing makes n=0 the most recent
  ASSERT_NE(s.find(kA, 1), nullptr);  // a lookup does not refresh n=1
  s.insert(kB, 0, key(9000));
  EXPECT_EQ(s.size(), SkippedKeyStore::kCapacity);
  EXPECT_EQ(s.find(kA, 1), nullptr) << "n=1 was the least recently used";
  EXPECT_EQ(*s.find(kA, 0), key(7000));
  EXPECT_EQ(*s.find(kB, 0), key(9000));
  s.insert(kB, 1, key(9001));
  EXPECT_EQ(s.find(kA, 2), nullptr);

  // Everything stays reachable after heavy churn through one bucket pool.
  for (uint32_t n = 0; n < 5000; ++n) s.insert(kA, 100000 + n, key(n));
  EXPECT_EQ(s.size(), SkippedKeyStore::kCapacity);
  for (uint32_t n = 4000; n < 5000; ++n) ASSERT_EQ(*s.find(kA, 100000 + n), key(n)) << n;
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.find(kA, 104999), nullptr);
}

TEST(SkippedKeyStore, CopiesCompareByContentAndOrder) {
  SkippedKeyStore a;
  a.insert(kA, 1, key(1));
  a.insert(kA, 2, key(2));
  SkippedKeyStore b = a;
  EXPECT_EQ(a, b);
  b.insert(kA, 1, key(1));  // same entries, other recency order
  EXPECT_FALSE(a == b);
  SkippedKeyStore c = std::move(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c.size(), 2u);
}

}  // namespace
}  // namespace kavlo::crypto
