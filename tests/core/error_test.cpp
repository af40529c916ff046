/*
 * Tests Error's cause chain. context() wraps an error so the new text becomes message() and
 * earlier messages move, outermost first, into causes(). report() writes the message, a blank
 * line, "Caused by:" and the indented causes.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace kavlo {
namespace {

// A lone cause is indented four spaces with no number. Two or more are numbered from 0. Later
// lines of a multi-line cause line up under the text that follows the number, so "0: b1" continues
// with seven spaces before "b2".
TEST(ErrorReport, LaysOutTheCauseChain) {
  const struct {
    const char* name;
    Error error;
    const char* report;
  } kCases[] = {
      {"no cause", Error("boom"), "boom"},
      {"one cause", Error("inner").context("outer"), "outer\n\nCaused by:\n    inner"},
      {"one multi-line cause", Error("line1\nline2").context("outer"),
       "outer\n\nCaused by:\n    line1\n    line2"},
      {"two causes", Error("C").context("B").context("A"), "A\n\nCaused by:\n    0: B\n    1: C"},
      {"multi-line causes", Error("c1\nc2").context("b1\nb2").context("A\nA2"),
       "A\nA2\n\nCaused by:\n    0: b1\n       b2\n    1: c1\n       c2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.report(), c.report);
  }
}

TEST(ErrorReport, ElevenCausesRightAlignNumbers) {
  Error e("c10");
  // Applying context from c9 down to c0 leaves c0 as the innermost wrapper and c10 deepest. Adding
  // "top" then gives causes c0..c10, numbered 0 to 10.
  for (int i = 9; i >= 0; --i) e = std::move(e).context("c" + std::to_string(i));
  e = std::move(e).context("top");
  auto r = e.report();
  // Numbers are right-aligned to the widest one, so "9:" gets one more leading space than "10:".
  EXPECT_NE(r.find("\n    9: c9\n   10: c10"), std::string::npos) << r;
}

TEST(Error, ContextKeepsMessageOutermost) {
  Error e = Error("inner").context("outer");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(fmt::format("{}", e), "outer");
  ASSERT_EQ(e.causes().size(), 1u);
  EXPECT_EQ(e.causes()[0], "inner");
}

TEST(Error, FromErrnoUsesSystemText) {
  auto e = Error::from_errno(ENOENT);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.code().value(), ENOENT);
}

}  // namespace
}  // namespace kavlo
