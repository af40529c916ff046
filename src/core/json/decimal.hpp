#pragma once
// Shortest decimal form of a double, shared by the writer and error texts.

#include <string>

namespace kavlo::json {

// Decimal: the value is ±0.DIGITS × 10^point; digits are the fewest that read back exactly.
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};

// shortest_decimal expects a finite value.
Decimal shortest_decimal(double v);

// plain_decimal lays out a finite value without an exponent, with at least
// one fraction digit: 1000000000000000000000.0, 0.000001, -0.0.
std::string plain_decimal(double v);

}  // namespace kavlo::json
