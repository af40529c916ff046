/*
 * Runs one table of inputs through check_utf8, both valid_utf8 overloads and utf8_lossy, and
 * checks the two messages of Utf8Error::display.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace kavlo {
namespace {

// U+FFFD, the replacement character, in UTF-8. utf8_lossy writes one for each maximal bad prefix,
// so "\xE0\x80\xAF" becomes three of them.
constexpr const char* kRepl = "\xEF\xBF\xBD";

// Expected positions and repairs come from Python's UTF-8 decoder
// (bytes.decode with "strict" and "replace").
TEST(Utf8, FindsTheFirstBadSequenceAndRepairsEachMaximalPrefix) {
  const std::string r = kRepl;
  const struct {
    std::string in;
    std::optional<Utf8Error> error;
    std::string lossy;
  } kCases[] = {
      {"", std::nullopt, ""},
      {"caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", std::nullopt, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", Utf8Error{1, 1}, "a" + r + "b"},
      {"\xC0\xAF", Utf8Error{0, 1}, r + r},                  // overlong two-byte form
      {"\xE0\x80\xAF", Utf8Error{0, 1}, r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", Utf8Error{0, 1}, r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", Utf8Error{0, 1}, r + r + r + r},  // above U+10FFFF
      {"x\xE2\x82(", Utf8Error{1, 2}, "x" + r + "("},
      {"\xE2\x82", Utf8Error{0, std::nullopt}, r},            // cut at the end
      {"\xF0\x9F\x98", Utf8Error{0, std::nullopt}, r},
      {"\x80\x80", Utf8Error{0, 1}, r + r},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const auto got = check_utf8(c.in);
    // A valid input gives no error. An invalid one gives valid_up_to, the count of good bytes
    // before the fault, and error_len, the length of the bad sequence. error_len is empty when the
    // input ends mid-sequence, so "\xE2\x82" gives {0, none}.
    EXPECT_EQ(got.has_value(), c.error.has_value());
    if (got && c.error) {
      EXPECT_EQ(got->valid_up_to, c.error->valid_up_to);
      EXPECT_EQ(got->error_len, c.error->error_len);
    }
    EXPECT_EQ(valid_utf8(c.in), !c.error);
    // The byte-view overload must agree with the string overload on every case.
    EXPECT_EQ(valid_utf8(as_bytes(c.in)), !c.error);
    EXPECT_EQ(utf8_lossy(c.in), c.lossy);
  }
}

TEST(Utf8, DisplaysWhereTheErrorIs) {
  EXPECT_EQ((Utf8Error{3, 1}).display(), "invalid utf-8 sequence of 1 bytes from index 3");
  // A sequence cut off at the end has no length, so its message names only the index.
  EXPECT_EQ((Utf8Error{5, std::nullopt}).display(), "incomplete utf-8 byte sequence from index 5");
}

}  // namespace
}  // namespace kavlo
