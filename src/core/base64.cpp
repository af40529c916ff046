/*
 * Encodes bytes to padded Base64 by table lookup and decodes in two passes over the text. The
 * first pass checks the alphabet, the length remainder, the "=" fill and the unused bits of the
 * last symbol, and can fail before any output exists. The second pass accumulates 6-bit values
 * into bytes.
 */
#include "core/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace kavlo {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// kNone marks every byte outside the alphabet in kTable, "=" included.
constexpr uint8_t kNone = 0xFF;

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kNone;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kTable = make_table();

}  // namespace

std::string Base64Error::message() const {
  switch (kind_) {
    case Kind::InvalidByte: return fmt::format("Invalid byte {}, offset {}.", byte_, offset_);
    case Kind::InvalidLength: return "Encoded text cannot have a 6-bit remainder.";
    case Kind::InvalidLastSymbol: return fmt::format("Invalid last symbol {}, offset {}.", byte_, offset_);
    case Kind::InvalidPadding: return "Invalid padding";
  }
  return {};
}

void base64_encode_into(ByteView in, char* out) {
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  // One or two leftover bytes still take four characters: "Ma" gives v = 0x4D6100 and the symbols
  // "TWE=", while a single byte gives two symbols and "==".
  size_t rest = in.size() - i;
  if (rest == 0) return;
  uint32_t v = uint32_t{in[i]} << 16;
  if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
  *out++ = kAlphabet[(v >> 18) & 63];
  *out++ = kAlphabet[(v >> 12) & 63];
  *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  *out++ = '=';
}

std::string base64_encode(ByteView in) {
  std::string out(base64_encoded_size(in.size()), '\0');
  base64_encode_into(in, out.data());
  return out;
}

Expected<Bytes, Base64Error> base64_decode(std::string_view text) {
  // Symbols run up to the first "="; only "=" may follow it.
  size_t symbols = text.find('=');
  if (symbols == std::string_view::npos) symbols = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<uint8_t>(text[i]);
    bool ok = i < symbols ? kTable[c] != kNone : c == '=';
    if (!ok) return Base64Error::invalid_byte(i, c);
  }
  size_t fill = text.size() - symbols;
  size_t rem = symbols % 4;
  if (rem == 1) return Base64Error::invalid_length();
  // The "=" fill must bring the symbol count to a multiple of 4, so 3 symbols need 1, 2 need 2 and
  // 0 need none; "TWE" with no fill fails here as InvalidPadding.
  if (fill != (4 - rem) % 4) return Base64Error::invalid_padding();
  if (rem != 0) {
    // The last symbol's bits below the final byte must be zero (canonical form).
    auto last = static_cast<uint8_t>(text[symbols - 1]);
    // Two tail symbols carry 12 bits for one byte, leaving 4 unused, and three carry 18 bits for
    // two bytes, leaving 2. "TWF=" fails because F is 5 and 5 & 0x03 is 1.
    uint8_t unused_mask = rem == 2 ? 0x0F : 0x03;
    if (kTable[last] & unused_mask) return Base64Error::invalid_last_symbol(symbols - 1, last);
  }

  Bytes out;
  out.reserve(symbols / 4 * 3 + (rem == 0 ? 0 : rem - 1));
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | kTable[static_cast<uint8_t>(text[i])];
    bits += 6;
    // After each output byte, bits drops below 8 again, and acc >> bits cut to 8 bits is that
    // byte; bits shifted past the top of acc are no longer needed.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // acc still holds the last decoded bits.
  secure_wipe(&acc, sizeof acc);
  return out;
}

}  // namespace kavlo
