#pragma once
// ByteBuffer: a growable byte buffer for the connection's I/O paths. Unlike a
// vector it never clears the room it is about to overwrite (a read or an
// encryption fills it anyway), and clear() keeps the allocation for reuse.
// A buffer given back (release(), or dropped) goes to a small pool of its
// thread, and an empty buffer that needs room takes from it first: a
// connection that goes quiet between messages, and a new connection, reuse
// warm room instead of asking the allocator each time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace kavlo::transport {

namespace buffer_pool {
// take gives a pooled allocation of at least `n` bytes and sets `cap` to its
// size, or gives null. put keeps `p` for reuse if the pool has room and its
// size is worth keeping, else frees it. Both use the calling thread's pool
// (out of line: a coroutine must not keep a thread's storage across a wait).
std::unique_ptr<uint8_t[]> take(size_t n, size_t& cap);
void put(std::unique_ptr<uint8_t[]> p, size_t cap);
}  // namespace buffer_pool

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer() { release(); }
  ByteBuffer(ByteBuffer&& o) noexcept
      : buf_(std::move(o.buf_)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& o) noexcept {
    if (this != &o) {
      release();
      buf_ = std::move(o.buf_);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  friend void swap(ByteBuffer& a, ByteBuffer& b) noexcept {
    std::swap(a.buf_, b.buf_);
    std::swap(a.size_, b.size_);
    std::swap(a.cap_, b.cap_);
  }

  uint8_t* data() { return buf_.get(); }
  const uint8_t* data() const { return buf_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return cap_; }

  // clear empties the buffer and keeps its allocation.
  void clear() { size_ = 0; }
  // release empties the buffer and gives its allocation back.
  void release() {
    if (buf_) buffer_pool::put(std::move(buf_), cap_);
    size_ = 0;
    cap_ = 0;
  }
  // reserve makes room for `n` bytes in all without moving the size.
  void reserve(size_t n) {
    if (n <= cap_) return;
    if (!buf_) {
      buf_ = buffer_pool::take(n, cap_);
      if (buf_) return;
    }
    size_t cap = std::max(n, cap_ + cap_ / 2);
    auto next = std::make_unique_for_overwrite<uint8_t[]>(cap);
    if (size_) std::memcpy(next.get(), buf_.get(), size_);
    buf_ = std::move(next);
    cap_ = cap;
  }
  // grow appends `n` bytes left as they are and returns where they start.
  uint8_t* grow(size_t n) {
    reserve(size_ + n);
    uint8_t* p = buf_.get() + size_;
    size_ += n;
    return p;
  }
  // shrink_to drops everything past the first `n` bytes.
  void shrink_to(size_t n) { size_ = std::min(size_, n); }
  void append(const void* p, size_t n) {
    if (n) std::memcpy(grow(n), p, n);
  }
  // consume drops the first `n` bytes.
  void consume(size_t n) {
    n = std::min(n, size_);
    if (n < size_) std::memmove(buf_.get(), buf_.get() + n, size_ - n);
    size_ -= n;
  }

 private:
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace kavlo::transport
