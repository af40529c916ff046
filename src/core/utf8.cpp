#include "core/utf8.hpp"

#include <fmt/format.h>

namespace kavlo {
namespace {

// Length of the valid sequence at s[i], or the error it starts.
struct Step {
  size_t width = 0;               // > 0: a valid sequence of this many bytes
  std::optional<size_t> bad_len;  // width 0: bytes of the bad prefix; none: cut short
};

Step step_at(const uint8_t* s, size_t n, size_t i) {
  const uint8_t b0 = s[i];
  if (b0 < 0x80) return {1, {}};
  size_t width;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {0, 1};
  }
  // Bytes read so far form a valid prefix; the error length counts them.
  for (size_t k = 1; k < width; ++k) {
    if (i + k >= n) return {0, std::nullopt};
    const uint8_t b = s[i + k];
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    if (!ok) return {0, k};
  }
  return {width, {}};
}

}  // namespace

std::string Utf8Error::display() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> check_utf8(ByteView s) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const Step st = step_at(s.data(), n, i);
    if (st.width == 0) return Utf8Error{i, st.bad_len};
    i += st.width;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const uint8_t*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    const Step st = step_at(s, n, i);
    if (st.width > 0) {
      out.append(in.substr(i, st.width));
      i += st.width;
    } else {
      out.append("\xEF\xBF\xBD");
      i += st.bad_len.value_or(n - i);
    }
  }
  return out;
}

}  // namespace kavlo
