#pragma once
// Decimal unsigned integers, the one reader for ports, prefixes, counts and
// PIDs: one optional leading "+" (parse_digits: none), digits only, no
// overflow.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "core/expected.hpp"

namespace kavlo {

// parse_unsigned says why it failed, in the three usual texts.
template <class T>
Expected<T, std::string_view> parse_unsigned(std::string_view s) {
  static_assert(std::numeric_limits<T>::is_integer && !std::numeric_limits<T>::is_signed);
  if (s.empty()) return unexpected(std::string_view("cannot parse integer from empty string"));
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) return unexpected(std::string_view("invalid digit found in string"));
  }
  // Left to right: whichever problem comes first is the one reported.
  T value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return unexpected(std::string_view("invalid digit found in string"));
    const T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10)
      return unexpected(std::string_view("number too large to fit in target type"));
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  auto v = parse_unsigned<T>(s);
  if (!v) return std::nullopt;
  return *v;
}

// parse_digits takes no sign: for addresses written by programs.
template <class T>
std::optional<T> parse_digits(std::string_view s) {
  if (s.starts_with('+')) return std::nullopt;
  return parse_decimal<T>(s);
}

// parse_port reads the port of a socket address or URL: one to five digits
// and no sign, so neither "+80" nor "000080" is a port.
inline std::optional<uint16_t> parse_port(std::string_view s) {
  if (s.size() > 5) return std::nullopt;
  return parse_digits<uint16_t>(s);
}

}  // namespace kavlo
