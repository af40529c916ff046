/*
 * Provides owned and viewed byte buffers, two self-wiping holders for secret material, and a
 * cursor-based Reader with a matching append-only Writer for fixed-width big- and little-endian
 * integers. Reader keeps a view and Writer a reference to storage the caller must keep alive;
 * Reader only reads and Writer only appends.
 */
#pragma once
// Byte buffers, a bounds-checked reader and a writer for wire formats.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavlo {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Both conversions reinterpret the same memory without copying, so the result lives only as long
// as its source.
inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// sum_exceeds reports whether a + b > max without overflowing.
constexpr bool sum_exceeds(size_t a, size_t b, size_t max) { return b > max || a > max - b; }

// secure_wipe overwrites memory the compiler may not elide.
void secure_wipe(void* p, size_t n);

// Secret holds fixed-size key material and wipes it when dropped.
template <size_t N>
class Secret {
 public:
  Secret() { bytes_.fill(0); }
  explicit Secret(const std::array<uint8_t, N>& b) : bytes_(b) {}
  // Copies at most N bytes and zero-fills the rest: 20 bytes into a Secret<32> leave 12 trailing
  // zeros, and 40 bytes keep only the first 32.
  explicit Secret(ByteView b) {
    bytes_.fill(0);
    std::memcpy(bytes_.data(), b.data(), b.size() < N ? b.size() : N);
  }
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  // Every instance, copies included, wipes its own array on destruction.
  ~Secret() { secure_wipe(bytes_.data(), N); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  ByteView view() const { return {bytes_.data(), N}; }
  std::array<uint8_t, N>& array() { return bytes_; }
  const std::array<uint8_t, N>& array() const { return bytes_; }
  bool operator==(const Secret& o) const { return bytes_ == o.bytes_; }

 private:
  std::array<uint8_t, N> bytes_;
};

// SecretBytes is a variable-length buffer that wipes itself when dropped.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes b) : b_(std::move(b)) {}
  SecretBytes(const SecretBytes& o) : b_(o.b_) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) {}
  // Both assignments wipe the old contents before taking the new ones, so the replaced secret does
  // not linger in memory the vector gives up.
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) { wipe(); b_ = o.b_; }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) { wipe(); b_ = std::move(o.b_); }
    return *this;
  }
  ~SecretBytes() { wipe(); }
  Bytes& bytes() { return b_; }
  const Bytes& bytes() const { return b_; }
  ByteView view() const { return b_; }
  // Wipes the live bytes, then empties the vector.
  void wipe() { if (!b_.empty()) secure_wipe(b_.data(), b_.size()); b_.clear(); }

 private:
  Bytes b_;
};

// Reader reads a wire format through one cursor; every read checks what remains.
class Reader {
 public:
  explicit Reader(ByteView data) : d_(data) {}

  size_t remaining() const { return d_.size() - pos_; }
  size_t position() const { return pos_; }
  bool empty() const { return remaining() == 0; }
  ByteView rest() const { return d_.subspan(pos_); }

  // Each read checks remaining() first; on a short input it returns false and leaves both the
  // cursor and the output untouched.
  bool u8(uint8_t& v) {
    if (remaining() < 1) return false;
    v = d_[pos_++];
    return true;
  }
  bool u16be(uint16_t& v) { return be(v); }
  bool u32be(uint32_t& v) { return be(v); }
  bool u64be(uint64_t& v) { return be(v); }
  bool u16le(uint16_t& v) { return le(v); }
  bool u32le(uint32_t& v) { return le(v); }
  bool u64le(uint64_t& v) { return le(v); }
  // The returned view points into the reader's input, not into a copy.
  bool bytes(size_t n, ByteView& out) {
    if (remaining() < n) return false;
    out = d_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  template <size_t N>
  bool array(std::array<uint8_t, N>& out) {
    if (remaining() < N) return false;
    std::memcpy(out.data(), d_.data() + pos_, N);
    pos_ += N;
    return true;
  }
  bool skip(size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  // Bytes 01 02 read as a u16 give 0x0102; the cast brings the int-promoted shift back to T.
  template <class T>
  bool be(T& v) {
    if (remaining() < sizeof(T)) return false;
    T r = 0;
    for (size_t i = 0; i < sizeof(T); ++i) r = static_cast<T>((r << 8) | d_[pos_ + i]);
    pos_ += sizeof(T);
    v = r;
    return true;
  }
  // Reads the same bytes in reverse order: 01 02 give 0x0201.
  template <class T>
  bool le(T& v) {
    if (remaining() < sizeof(T)) return false;
    T r = 0;
    for (size_t i = sizeof(T); i-- > 0;) r = static_cast<T>((r << 8) | d_[pos_ + i]);
    pos_ += sizeof(T);
    v = r;
    return true;
  }

  ByteView d_;
  size_t pos_ = 0;
};

// Writer appends fixed-width integers and bytes to a buffer.
class Writer {
 public:
  // Holds a reference, so `out` must outlive the writer; bytes already in it are never changed.
  explicit Writer(Bytes& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(v); }
  void u16be(uint16_t v) { be(v); }
  void u32be(uint32_t v) { be(v); }
  void u64be(uint64_t v) { be(v); }
  void u16le(uint16_t v) { le(v); }
  void u32le(uint32_t v) { le(v); }
  void u64le(uint64_t v) { le(v); }
  void bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }

 private:
  template <class T>
  void be(T v) {
    // Appends the most significant byte first: 0x01020304 gives 01 02 03 04, where le appends 04
    // 03 02 01.
    for (size_t i = sizeof(T); i-- > 0;) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  template <class T>
  void le(T v) {
    for (size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  Bytes& out_;
};

}  // namespace kavlo
