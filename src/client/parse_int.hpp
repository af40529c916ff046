#pragma once
// parse_unsigned reads a decimal unsigned integer the strict way the command
// line and the PID file need: one optional leading "+", digits only, and the
// three usual error texts.

#include <cstdint>
#include <limits>
#include <string_view>

#include "core/expected.hpp"

namespace kavlo {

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

}  // namespace kavlo
