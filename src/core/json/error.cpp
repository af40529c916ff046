/*
 * Builds the human-readable texts of JSON read errors: display appends the position, the found
 * helpers describe the value that was met, and the mapping helpers combine those with what was
 * expected. The string description walks its input one UTF-8 sequence at a time, so it can escape
 * control characters by code point while copying other text through byte for byte.
 */
#include "core/json/error.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/json/decimal.hpp"

namespace kavlo::json {

std::string Error::display() const { return fmt::format("{} at line {} column {}", message_, line_, column_); }

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its code point and advances i.
// A malformed byte comes back as itself so the caller can pass it through.
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Sequence length comes from the lead byte: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a
  // continuation byte or any other lead gives 0.
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  // A bad lead byte, or a sequence that would run past the end, yields just that byte and advances
  // by one.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return b0;
  }
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

}  // namespace

namespace found {

std::string unsigned_int(uint64_t v) { return fmt::format("integer `{}`", v); }
std::string signed_int(int64_t v) { return fmt::format("integer `{}`", v); }

std::string floating(double v) {
  // Shortest digits that read back to v, never in exponent form, and always
  // with a fraction so a float is not mistaken for an integer.
  if (std::isnan(v)) return "floating point `NaN`";
  if (std::isinf(v)) return v < 0 ? "floating point `-inf`" : "floating point `inf`";
  return fmt::format("floating point `{}`", plain_decimal(v));
}

std::string string(std::string_view s) {
  std::string out = "string \"";
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        } else {
          // Everything else is copied as its original bytes, so valid multibyte text stays exactly
          // as written.
          out.append(s.substr(start, i - start));
        }
    }
  }
  out += '"';
  return out;
}

std::string boolean(bool v) { return v ? "boolean `true`" : "boolean `false`"; }

}  // namespace found

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

// Two names are joined with "or", and more get "one of" with commas: {"a","b","c"} gives "one of
// `a`, `b`, `c`". An empty span gives just "one of ".
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(expected));
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

}  // namespace kavlo::json
