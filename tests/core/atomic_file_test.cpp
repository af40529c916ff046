#include "core/atomic_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/temp_dir.hpp"

namespace kavlo {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

size_t entries_in(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(ReplaceFile, ANewOrPlainFileIsReplacedWholeWithItsMode) {
  test::TempDir dir;
  const fs::path p = dir / "f";
  ASSERT_TRUE(replace_file_atomically(p, "first", 0600, FileMode::Exactly));
  EXPECT_EQ(read_all(p), "first");
  EXPECT_EQ(stat_of(p).st_mode & 07777, 0600u);
  ::chmod(p.c_str(), 0640);
  ASSERT_TRUE(replace_file_atomically(p, "second", 0600));
  EXPECT_EQ(read_all(p), "second");
  EXPECT_EQ(stat_of(p).st_mode & 07777, 0640u) << "an existing file keeps its mode";
  ASSERT_TRUE(replace_file_atomically(p, "third", 0600, FileMode::Exactly));
  EXPECT_EQ(stat_of(p).st_mode & 07777, 0600u);
  EXPECT_EQ(entries_in(dir.path()), 1u) << "nothing left beside it";
}

// What a path names is written, not swapped for a new file: a link stays a
// link, a device stays a device, a file's other names see the new content.
TEST(ReplaceFile, WritesThroughLinksDevicesAndOtherNames) {
  test::TempDir dir;
  dir.file("target", "old");
  fs::create_symlink("target", dir / "link");
  fs::create_symlink(dir / "link", dir / "link-to-link");
  ASSERT_TRUE(replace_file_atomically(dir / "link-to-link", "through links", 0644));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link-to-link")));
  EXPECT_EQ(read_all(dir / "target"), "through links");

  fs::create_symlink("made", dir / "dangling");
  ASSERT_TRUE(replace_file_atomically(dir / "dangling", "created", 0644));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "dangling")));
  EXPECT_EQ(read_all(dir / "made"), "created");

  dir.file("one", "old");
  fs::create_hard_link(dir / "one", dir / "two");
  ASSERT_TRUE(replace_file_atomically(dir / "one", "both names", 0600, FileMode::Exactly));
  EXPECT_EQ(read_all(dir / "two"), "both names");
  EXPECT_EQ(stat_of(dir / "two").st_mode & 07777, 0600u);

  fs::create_symlink("/dev/null", dir / "null");
  ASSERT_TRUE(replace_file_atomically(dir / "null", "discarded", 0600, FileMode::Exactly));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "null")));
  EXPECT_TRUE(S_ISCHR(stat_of("/dev/null").st_mode));

  fs::create_symlink("/dev/full", dir / "full");
  auto full = replace_file_atomically(dir / "full", "no room", 0600, FileMode::Exactly);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().step, ReplaceStep::Write);
  EXPECT_EQ(full.error().error.message(), "No space left on device (os error 28)");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "full")));

  fs::create_directory(dir / "sub");
  auto onto_dir = replace_file_atomically(dir / "sub", "x", 0644);
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().error.message(), "Is a directory (os error 21)");
  EXPECT_EQ(entries_in(dir.path()), 10u) << "no temporary file left";
}

// Rewriting another user's file (as root does) leaves it theirs.
TEST(ReplaceFile, AnExistingFileKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a file for another user";
  test::TempDir dir;
  const fs::path p = dir.file("theirs", "old");
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(replace_file_atomically(p, "new", 0600, FileMode::Exactly));
  EXPECT_EQ(read_all(p), "new");
  EXPECT_EQ(stat_of(p).st_uid, 65534u);
  EXPECT_EQ(stat_of(p).st_gid, 65534u);
  EXPECT_EQ(stat_of(p).st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace kavlo
