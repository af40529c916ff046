/*
 * Turns a double into its shortest round-tripping digits and decimal point position by reading
 * std::to_chars scientific output, then lays those out without an exponent.
 */
#include "core/json/decimal.hpp"

#include <charconv>
#include <string_view>

#include "core/parse_int.hpp"

namespace kavlo::json {

Decimal shortest_decimal(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  Decimal d;
  if (sci.front() == '-') {
    d.negative = true;
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  // The exponent always has its sign: "e+05", "e-07".
  std::string_view exponent = sci.substr(e + 1);
  const int sign = exponent.front() == '-' ? -1 : 1;
  exponent.remove_prefix(1);
  // Scientific form has one digit before the point, so point is exponent + 1: "1.5e+03" gives
  // digits "15" and point 4, that is 0.15 × 10^4.
  d.point = sign * static_cast<int>(parse_digits<unsigned>(exponent).value_or(0)) + 1;
  return d;
}

std::string plain_decimal(double v) {
  const Decimal d = shortest_decimal(v);
  const int length = static_cast<int>(d.digits.size());
  std::string out = d.negative ? "-" : "";
  // For 1e-06 point is -5, so the result is "0.", then five zeros, then "1", giving 0.000001.
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= length) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point - length), '0');
    out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.point));
  }
  return out;
}

}  // namespace kavlo::json
