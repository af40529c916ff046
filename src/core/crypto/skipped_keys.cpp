#include "core/crypto/skipped_keys.hpp"

#include "core/crypto/kdf.hpp"

#include <cstring>
#include <utility>

namespace kavlo::crypto {

SkippedKeyStore::SkippedKeyStore(const SkippedKeyStore& other) { *this = other; }

SkippedKeyStore& SkippedKeyStore::operator=(const SkippedKeyStore& other) {
  if (this == &other) return *this;
  clear();
  other.for_each_oldest_first([&](const auto& dh, uint32_t n, const SecretKey& key) { insert(dh, n, key); });
  return *this;
}

SkippedKeyStore& SkippedKeyStore::operator=(SkippedKeyStore&& other) noexcept {
  if (this == &other) return *this;
  pool_ = std::move(other.pool_);
  buckets_ = std::move(other.buckets_);
  head_ = std::exchange(other.head_, kNil);
  tail_ = std::exchange(other.tail_, kNil);
  free_ = std::exchange(other.free_, kNil);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

size_t SkippedKeyStore::bucket_of(const std::optional<PublicKey>& dh, uint32_t n) {
  uint64_t h = n * 0x9E3779B97F4A7C15ULL;
  if (dh) {
    uint64_t w;
    std::memcpy(&w, dh->data(), sizeof w);
    h ^= w + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2);
  }
  h ^= h >> 29;
  return static_cast<size_t>(h) & (kBuckets - 1);
}

uint16_t SkippedKeyStore::lookup(const std::optional<PublicKey>& dh, uint32_t n) const {
  if (size_ == 0) return kNil;
  for (uint16_t i = buckets_[bucket_of(dh, n)]; i != kNil; i = pool_[i].chain) {
    if (pool_[i].n == n && pool_[i].dh == dh) return i;
  }
  return kNil;
}

const SecretKey* SkippedKeyStore::find(const std::optional<PublicKey>& dh, uint32_t n) const {
  uint16_t i = lookup(dh, n);
  return i == kNil ? nullptr : &pool_[i].key;
}

void SkippedKeyStore::ensure_pool() {
  if (pool_) return;
  pool_ = std::make_unique<Node[]>(kCapacity);
  buckets_ = std::make_unique<uint16_t[]>(kBuckets);
  std::fill_n(buckets_.get(), kBuckets, kNil);
  for (size_t i = 0; i < kCapacity; ++i) pool_[i].next = i + 1 < kCapacity ? static_cast<uint16_t>(i + 1) : kNil;
  free_ = 0;
}

void SkippedKeyStore::unlink(uint16_t i) {
  Node& node = pool_[i];
  (node.prev == kNil ? head_ : pool_[node.prev].next) = node.next;
  (node.next == kNil ? tail_ : pool_[node.next].prev) = node.prev;
  node.prev = node.next = kNil;
}

void SkippedKeyStore::push_back(uint16_t i) {
  pool_[i].prev = tail_;
  pool_[i].next = kNil;
  (tail_ == kNil ? head_ : pool_[tail_].next) = i;
  tail_ = i;
}

void SkippedKeyStore::remove(uint16_t i) {
  unlink(i);
  Node& node = pool_[i];
  uint16_t* link = &buckets_[bucket_of(node.dh, node.n)];
  while (*link != i) link = &pool_[*link].chain;
  *link = node.chain;
  secure_wipe(node.key.data(), node.key.size());
  node.dh.reset();
  node.chain = kNil;
  node.next = free_;
  free_ = i;
  --size_;
}

void SkippedKeyStore::insert(const std::optional<PublicKey>& dh, uint32_t n, const SecretKey& key) {
  ensure_pool();
  if (uint16_t i = lookup(dh, n); i != kNil) {
    pool_[i].key = key;
    unlink(i);
    push_back(i);
    return;
  }
  if (size_ == kCapacity) remove(head_);
  uint16_t i = free_;
  free_ = pool_[i].next;
  Node& node = pool_[i];
  node.dh = dh;
  node.n = n;
  node.key = key;
  size_t b = bucket_of(dh, n);
  node.chain = buckets_[b];
  buckets_[b] = i;
  push_back(i);
  ++size_;
}

void SkippedKeyStore::insert_run(const SkipRun& run) {
  SecretKey chain = run.start_chain;
  for (uint32_t n = run.from; n < run.to; ++n) {
    ChainStep step = kdf_ck(chain);
    insert(run.dh, n, step.message_key);
    chain = step.next_chain;
  }
}

void SkippedKeyStore::erase(const std::optional<PublicKey>& dh, uint32_t n) {
  if (uint16_t i = lookup(dh, n); i != kNil) remove(i);
}

void SkippedKeyStore::clear() {
  while (head_ != kNil) remove(head_);
}

bool SkippedKeyStore::operator==(const SkippedKeyStore& other) const {
  if (size_ != other.size_) return false;
  uint16_t a = head_, b = other.head_;
  for (; a != kNil && b != kNil; a = pool_[a].next, b = other.pool_[b].next) {
    const Node &x = pool_[a], &y = other.pool_[b];
    if (x.n != y.n || x.dh != y.dh || !(x.key == y.key)) return false;
  }
  return a == kNil && b == kNil;
}

}  // namespace kavlo::crypto
