#include "core/text_file.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace kavlo {
namespace {

TEST(ReadTextFile, WholeTextOrTheReason) {
  test::TempDir dir;
  const struct {
    std::string path;
    std::optional<std::string> text;
    std::string error;
  } kCases[] = {
      {dir.file("plain", "a = 1\n"), "a = 1\n", ""},
      {dir.file("empty", ""), "", ""},
      {"/dev/zero", std::nullopt, "File too large (os error 27)"},  // never ends
      {dir.file("latin1", "caf\xE9"), std::nullopt, "stream did not contain valid UTF-8"},
      {(dir / "missing").string(), std::nullopt, "No such file or directory (os error 2)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto r = read_text_file(c.path);
    if (c.text) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace kavlo
