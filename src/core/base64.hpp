#pragma once
// Base64 with the standard alphabet ("+", "/") and required "=" fill.
// Decoding is strict: canonical input only, so every key has one spelling.

#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/expected.hpp"

namespace kavlo {

// Base64Error is a decoding failure; message() is its fixed display text.
// Checks run in this order: bytes outside the alphabet (first one reported),
// a 6-bit remainder, the "=" fill, non-zero bits left in the last symbol.
class Base64Error {
 public:
  enum class Kind : uint8_t { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding };

  static Base64Error invalid_byte(size_t offset, uint8_t byte) { return {Kind::InvalidByte, offset, byte}; }
  static Base64Error invalid_length() { return {Kind::InvalidLength, 0, 0}; }
  static Base64Error invalid_last_symbol(size_t offset, uint8_t byte) {
    return {Kind::InvalidLastSymbol, offset, byte};
  }
  static Base64Error invalid_padding() { return {Kind::InvalidPadding, 0, 0}; }

  Kind kind() const { return kind_; }
  size_t offset() const { return offset_; }
  uint8_t byte() const { return byte_; }
  // message: "Invalid byte 45, offset 3.", "Encoded text cannot have a 6-bit remainder.",
  // "Invalid last symbol 66, offset 2." or "Invalid padding".
  std::string message() const;

  bool operator==(const Base64Error&) const = default;

 private:
  Base64Error(Kind k, size_t offset, uint8_t byte) : kind_(k), offset_(offset), byte_(byte) {}
  Kind kind_;
  size_t offset_;
  uint8_t byte_;
};

// base64_encoded_size is the length of the padded encoding of n bytes.
constexpr size_t base64_encoded_size(size_t n) { return (n + 2) / 3 * 4; }

// base64_encode_into writes base64_encoded_size(in.size()) characters to `out`.
void base64_encode_into(ByteView in, char* out);

std::string base64_encode(ByteView in);

// base64_decode checks the whole text before it writes any output, so a
// failure leaves no partial (possibly secret) bytes behind.
Expected<Bytes, Base64Error> base64_decode(std::string_view text);

}  // namespace kavlo
