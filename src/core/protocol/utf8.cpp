/*
 * Validates UTF-8 by hand and reports the first fault as a Utf8Error. valid_up_to is where the bad
 * sequence starts, and error_len is the bad byte count, or empty when input ends mid-sequence.
 * display turns the two cases into text.
 */
#include "core/protocol/utf8.hpp"

#include <fmt/format.h>

namespace kavlo::protocol {

std::string Utf8Error::display() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> check_utf8(ByteView s) {
  const size_t n = s.size();
  size_t i = 0;
  auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
  while (i < n) {
    const uint8_t b0 = s[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t width;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 would only encode overlong two-byte forms of ASCII.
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
      // Continuation bytes and F5 to FF cannot start a sequence, so the error is that one byte.
      return Utf8Error{i, 1};
    }
    // Bytes read so far form a valid prefix; the error length counts them.
    for (size_t k = 1; k < width; ++k) {
      // Running out after a valid prefix is the incomplete case, with no length.
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      const uint8_t b = s[i + k];
      // Only the second byte has a narrowed range; later bytes just need the 10xxxxxx pattern.
      const bool ok = k == 1 ? (b >= lo && b <= hi) : cont(b);
      // E.g. E0 80: 80 is below A0, so the error is {i, 1}, the lead byte alone.
      if (!ok) return Utf8Error{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace kavlo::protocol
