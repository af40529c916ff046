/*
 * Checks that read_text_file returns the whole text for plain, empty and exactly kMaxTextFile-byte
 * files. It also checks the error message for a file one byte over the limit, for bytes that are
 * not UTF-8 and for a missing path.
 */
#include "core/text_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace kavlo {
namespace {

// sized makes a file of `size` zero bytes at `p` (sparse: nothing written).
std::string sized(const std::filesystem::path& p, size_t size) {
  // Creating the file and then resizing it leaves a file of zeros with no data written, so a
  // limit-sized file costs little disk.
  std::ofstream(p).close();
  std::filesystem::resize_file(p, size);
  return p.string();
}

TEST(ReadTextFile, WholeTextOrTheReason) {
  test::TempDir dir;
  const struct {
    std::string path;
    std::optional<std::string> text;
    std::string error;
  } kCases[] = {
      {dir.file("plain", "a = 1\n"), "a = 1\n", ""},
      {dir.file("empty", ""), "", ""},
      {sized(dir / "past-limit", kMaxTextFile + 1), std::nullopt, "File too large (os error 27)"},
      {dir.file("latin1", "caf\xE9"), std::nullopt, "stream did not contain valid UTF-8"},
      {(dir / "missing").string(), std::nullopt, "No such file or directory (os error 2)"},
  };
  // The at-limit file is read outside the table, because its text is kMaxTextFile zero bytes; only
  // its size is compared.
  auto at_limit = read_text_file(sized(dir / "at-limit", kMaxTextFile));
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  EXPECT_EQ(at_limit->size(), kMaxTextFile);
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
