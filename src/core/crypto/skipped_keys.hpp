#pragma once
// SkippedKeyStore: message keys derived for messages not yet received, keyed
// by (the chain's remote ratchet key or none, message number), at most 1000,
// least recently used evicted first. Every key is wiped when it leaves.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/crypto/keys.hpp"

namespace kavlo::crypto {

// SkipRun names the keys of messages from..to-1 of one receiving chain whose
// key at `from` is `start_chain`; they are derived when the run is stored.
struct SkipRun {
  std::optional<PublicKey> dh;
  uint32_t from = 0;
  uint32_t to = 0;
  SecretKey start_chain;
};

class SkippedKeyStore {
 public:
  static constexpr size_t kCapacity = 1000;

  SkippedKeyStore() = default;
  SkippedKeyStore(const SkippedKeyStore& other);
  SkippedKeyStore& operator=(const SkippedKeyStore& other);
  SkippedKeyStore(SkippedKeyStore&& other) noexcept { *this = std::move(other); }
  SkippedKeyStore& operator=(SkippedKeyStore&& other) noexcept;
  ~SkippedKeyStore() = default;  // nodes wipe their keys

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  // find returns the stored key, or null; it does not change the recency order.
  const SecretKey* find(const std::optional<PublicKey>& dh, uint32_t n) const;
  // insert stores `key`, replacing an entry with the same id; it becomes the
  // most recent. A full store first evicts its least recently used entry.
  void insert(const std::optional<PublicKey>& dh, uint32_t n, const SecretKey& key);
  // insert_run derives the run's message keys and inserts them in order.
  void insert_run(const SkipRun& run);
  // erase removes and wipes one entry; absent ids are ignored.
  void erase(const std::optional<PublicKey>& dh, uint32_t n);
  void clear();

  // Equal stores hold the same entries in the same recency order.
  bool operator==(const SkippedKeyStore& other) const;

  // for_each_oldest_first visits entries from least to most recently used.
  template <class F>
  void for_each_oldest_first(F&& f) const {
    for (uint16_t i = head_; i != kNil; i = pool_[i].next) f(pool_[i].dh, pool_[i].n, pool_[i].key);
  }

 private:
  static constexpr uint16_t kNil = 0xFFFF;
  static constexpr size_t kBuckets = 2048;

  struct Node {
    std::optional<PublicKey> dh;
    uint32_t n = 0;
    SecretKey key;
    uint16_t prev = kNil, next = kNil;  // recency list, or the free list through `next`
    uint16_t chain = kNil;              // bucket chain
  };

  static size_t bucket_of(const std::optional<PublicKey>& dh, uint32_t n);
  uint16_t lookup(const std::optional<PublicKey>& dh, uint32_t n) const;
  void ensure_pool();
  void unlink(uint16_t i);
  void push_back(uint16_t i);
  void remove(uint16_t i);

  // The pool and buckets are allocated once, on the first insert, at full size.
  std::unique_ptr<Node[]> pool_;
  std::unique_ptr<uint16_t[]> buckets_;
  uint16_t head_ = kNil, tail_ = kNil, free_ = kNil;
  size_t size_ = 0;
};

}  // namespace kavlo::crypto
