#include "client/transport/byte_buffer.hpp"

#include <array>

namespace kavlo::transport::buffer_pool {

namespace {
// What a thread keeps: a few buffers of the sizes a connection's reads and
// writes use, bounded in number and in bytes. Smaller ones the allocator
// serves fast enough; larger ones are rare.
constexpr size_t kMinKept = 4 * 1024;
constexpr size_t kMaxKept = 512 * 1024;
constexpr size_t kSlots = 8;
constexpr size_t kMaxBytes = 1024 * 1024;

// Set once the thread's pool is gone: buffers dropped later in the thread's
// exit (or the process's) go straight back to the allocator.
thread_local bool gone = false;

struct Pool {
  std::array<std::unique_ptr<uint8_t[]>, kSlots> buf;
  std::array<size_t, kSlots> cap{};
  size_t bytes = 0;
  ~Pool() { gone = true; }
};

Pool& pool() {
  thread_local Pool p;
  return p;
}
}  // namespace

[[gnu::noinline]] std::unique_ptr<uint8_t[]> take(size_t n, size_t& cap) {
  // Room much larger than asked stays here: pooled room is warm, all of it
  // resident, and a small write's buffer may be kept for the connection's life.
  if (gone || n < kMinKept) return nullptr;
  Pool& p = pool();
  size_t best = kSlots;
  for (size_t i = 0; i < kSlots; ++i)
    if (p.buf[i] && p.cap[i] >= n && p.cap[i] <= 2 * n && (best == kSlots || p.cap[i] < p.cap[best])) best = i;
  if (best == kSlots) return nullptr;
  cap = p.cap[best];
  p.bytes -= cap;
  p.cap[best] = 0;
  return std::move(p.buf[best]);
}

[[gnu::noinline]] void put(std::unique_ptr<uint8_t[]> b, size_t cap) {
  if (cap < kMinKept || cap > kMaxKept || gone) return;
  Pool& p = pool();
  if (p.bytes + cap > kMaxBytes) return;
  for (size_t i = 0; i < kSlots; ++i) {
    if (!p.buf[i]) {
      p.buf[i] = std::move(b);
      p.cap[i] = cap;
      p.bytes += cap;
      return;
    }
  }
}

}  // namespace kavlo::transport::buffer_pool
