/*
 * Runs each text in one shared table through the four strict decimal readers, and the row says
 * what each must return. parse_unsigned's failure text is compared word for word, so any change to
 * those messages fails here. Three last checks show that the limit comes from the template's
 * target type.
 */
#include "core/parse_int.hpp"

#include <gtest/gtest.h>

namespace kavlo {
namespace {

// One table for the readers: parse_unsigned says why, parse_decimal only
// whether, parse_digits also refuses the sign, parse_port also past 5 digits.
TEST(ParseInt, ReadsDecimalsStrictlyAndSaysWhy) {
  const struct {
    const char* text;
    std::optional<uint16_t> value;
    const char* why;  // parse_unsigned's text when it fails
    bool digits_ok;   // parse_digits accepts it
    bool port_ok;     // parse_port accepts it
  } kCases[] = {
      {"0", 0, "", true, true},
      {"443", 443, "", true, true},
      {"65535", 65535, "", true, true},
      {"00080", 80, "", true, true},
      {"000080", 80, "", true, false},
      {"+8080", 8080, "", false, false},
      {"65536", std::nullopt, "number too large to fit in target type", false, false},
      {"99999999999999999999", std::nullopt, "number too large to fit in target type", false, false},
      {"", std::nullopt, "cannot parse integer from empty string", false, false},
      {"+", std::nullopt, "invalid digit found in string", false, false},
      {"++1", std::nullopt, "invalid digit found in string", false, false},
      {"-1", std::nullopt, "invalid digit found in string", false, false},
      {" 1", std::nullopt, "invalid digit found in string", false, false},
      {"1 ", std::nullopt, "invalid digit found in string", false, false},
      {"0x10", std::nullopt, "invalid digit found in string", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto strict = parse_unsigned<uint16_t>(c.text);
    // ASSERT stops the row when presence differs, so the next line never dereferences a value that
    // is not there.
    ASSERT_EQ(strict.has_value(), c.value.has_value());
    if (strict) EXPECT_EQ(*strict, *c.value);
    else EXPECT_EQ(strict.error(), c.why);
    // parse_decimal must agree with parse_unsigned on every row and only drops the reason. For
    // example, "+8080" gives 8080 from both.
    EXPECT_EQ(parse_decimal<uint16_t>(c.text), c.value);
    // parse_digits refuses a leading plus, so "+8080" passes the rows above but is false here.
    EXPECT_EQ(parse_digits<uint16_t>(c.text).has_value(), c.digits_ok);
    // parse_port also counts digits: "00080" has five and passes, while "000080" has six and is
    // refused, though both mean 80.
    EXPECT_EQ(parse_port(c.text).has_value(), c.port_ok);
    if (c.port_ok) {
      EXPECT_EQ(parse_port(c.text), c.value);
    }
  }
  // The width is the target type's.
  EXPECT_EQ(parse_decimal<uint8_t>("255"), uint8_t{255});
  // 256 is one past uint8_t's 255, so a text that fits uint16_t overflows here.
  EXPECT_EQ(parse_decimal<uint8_t>("256"), std::nullopt);
  EXPECT_EQ(parse_decimal<uint64_t>("18446744073709551615"), UINT64_MAX);
}

}  // namespace
}  // namespace kavlo
