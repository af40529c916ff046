#include "core/random_bytes.hpp"

#include <openssl/mem.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace kavlo {
namespace {

constexpr size_t kBuffer = 4096;
// Draws this large go to the generator directly.
constexpr size_t kDirect = 256;

// Buffer holds bytes not yet handed out; what is handed out is wiped.
struct Buffer {
  std::array<uint8_t, kBuffer> bytes;
  size_t used = kBuffer;
  ~Buffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  void discard() {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    used = kBuffer;
  }
};

Buffer& this_thread_buffer() {
  thread_local Buffer buf;
  return buf;
}

// A forked child must not hand out the bytes its parent will hand out too.
// Only the forking thread lives on in the child, so its buffer is the one.
const bool kForkDiscards = [] {
  ::pthread_atfork(nullptr, nullptr, [] { this_thread_buffer().discard(); });
  return true;
}();

}  // namespace

void random_bytes(std::span<uint8_t> out) {
  if (out.size() >= kDirect) {
    RAND_bytes(out.data(), out.size());
    return;
  }
  Buffer& buf = this_thread_buffer();
  while (!out.empty()) {
    if (buf.used == kBuffer) {
      RAND_bytes(buf.bytes.data(), buf.bytes.size());
      buf.used = 0;
    }
    const size_t n = std::min(out.size(), kBuffer - buf.used);
    std::memcpy(out.data(), buf.bytes.data() + buf.used, n);
    OPENSSL_cleanse(buf.bytes.data() + buf.used, n);
    buf.used += n;
    out = out.subspan(n);
  }
}

}  // namespace kavlo
