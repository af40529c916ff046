#include "core/parse_int.hpp"

#include <gtest/gtest.h>

namespace kavlo {
namespace {

// One table for the three readers: parse_unsigned says why, parse_decimal
// only whether, parse_digits also refuses the sign.
TEST(ParseInt, ReadsDecimalsStrictlyAndSaysWhy) {
  const struct {
    const char* text;
    std::optional<uint16_t> value;
    const char* why;  // parse_unsigned's text when it fails
    bool digits_ok;   // parse_digits accepts it
  } kCases[] = {
      {"0", 0, "", true},
      {"443", 443, "", true},
      {"65535", 65535, "", true},
      {"000080", 80, "", true},
      {"+8080", 8080, "", false},
      {"65536", std::nullopt, "number too large to fit in target type", false},
      {"99999999999999999999", std::nullopt, "number too large to fit in target type", false},
      {"", std::nullopt, "cannot parse integer from empty string", false},
      {"+", std::nullopt, "invalid digit found in string", false},
      {"++1", std::nullopt, "invalid digit found in string", false},
      {"-1", std::nullopt, "invalid digit found in string", false},
      {" 1", std::nullopt, "invalid digit found in string", false},
      {"1 ", std::nullopt, "invalid digit found in string", false},
      {"0x10", std::nullopt, "invalid digit found in string", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto strict = parse_unsigned<uint16_t>(c.text);
    ASSERT_EQ(strict.has_value(), c.value.has_value());
    if (strict) EXPECT_EQ(*strict, *c.value);
    else EXPECT_EQ(strict.error(), c.why);
    EXPECT_EQ(parse_decimal<uint16_t>(c.text), c.value);
    EXPECT_EQ(parse_digits<uint16_t>(c.text).has_value(), c.digits_ok);
  }
  // The width is the target type's.
  EXPECT_EQ(parse_decimal<uint8_t>("255"), uint8_t{255});
  EXPECT_EQ(parse_decimal<uint8_t>("256"), std::nullopt);
  EXPECT_EQ(parse_decimal<uint64_t>("18446744073709551615"), UINT64_MAX);
}

}  // namespace
}  // namespace kavlo
