/*
 * Tests for replace_file_atomically: each case builds files, links, devices or pipes in a fresh
 * temporary directory, replaces one path, then checks the content, mode, owner and directory
 * entries left behind. Three local helpers do the reading: one reads a file's bytes, one stats it
 * and one counts directory entries. The mode argument alone leaves an existing file's permissions
 * as they were, while FileMode::Exactly imposes them. Failures come back as an error holding the
 * step that failed and its system error.
 */
#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "support/temp_dir.hpp"

namespace kavlo {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads raw bytes, whitespace included, up to the default-constructed end iterator; a file that
  // cannot be opened yields an empty string.
  return {std::istreambuf_iterator<char>(in), {}};
}

struct stat stat_of(const fs::path& p) {
  // Zero-initialised, so when stat fails a struct of zeros is returned, since the call's result is
  // ignored.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

size_t entries_in(const fs::path& dir) {
  size_t n = 0;
  // Counts only direct entries, not recursively.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(ReplaceFile, ANewOrPlainFileIsReplacedWholeWithItsMode) {
  test::TempDir dir;
  const fs::path p = dir / "f";
  ASSERT_TRUE(replace_file_atomically(p, "first", 0600, FileMode::Exactly));
  EXPECT_EQ(read_all(p), "first");
  // Masking with 07777 keeps the permission bits plus setuid, setgid and sticky, dropping the
  // file-type bits.
  EXPECT_EQ(stat_of(p).st_mode & 07777, 0600u);
  ::chmod(p.c_str(), 0640);
  // Without Exactly the existing 0640 survives, as the next check shows.
  ASSERT_TRUE(replace_file_atomically(p, "second", 0600));
  EXPECT_EQ(read_all(p), "second");
  EXPECT_EQ(stat_of(p).st_mode & 07777, 0640u) << "an existing file keeps its mode";
  ASSERT_TRUE(replace_file_atomically(p, "third", 0600, FileMode::Exactly));
  EXPECT_EQ(stat_of(p).st_mode & 07777, 0600u);
  // Only "f" remains, so the replacement left no temporary file beside it.
  EXPECT_EQ(entries_in(dir.path()), 1u) << "nothing left beside it";
}

// What a path names is written, as opening it would: a link to a file stays
// a link, a device stays a device, a pipe with no reader fails at once.
TEST(ReplaceFile, WritesThroughLinksDevicesAndPipes) {
  test::TempDir dir;
  dir.file("target", "old");
  fs::create_symlink("target", dir / "link");
  fs::create_symlink(dir / "link", dir / "link-to-link");
  // The chain of two links resolves to "target", whose content changes while both links stay
  // links.
  ASSERT_TRUE(replace_file_atomically(dir / "link-to-link", "through links", 0644));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link-to-link")));
  EXPECT_EQ(read_all(dir / "target"), "through links");

  // A link to nothing is replaced, not followed: whoever made it chose where
  // a new file would appear.
  fs::create_symlink("elsewhere", dir / "dangling");
  ASSERT_TRUE(replace_file_atomically(dir / "dangling", "here", 0644));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "dangling")));
  EXPECT_EQ(read_all(dir / "dangling"), "here");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));

  // Replaced whole at this name; another name keeps the old content whole.
  dir.file("one", "old");
  fs::create_hard_link(dir / "one", dir / "two");
  ASSERT_TRUE(replace_file_atomically(dir / "one", "new", 0600, FileMode::Exactly));
  EXPECT_EQ(read_all(dir / "one"), "new");
  // "two" keeps the old content, so "one" now names a different file rather than one written in
  // place.
  EXPECT_EQ(read_all(dir / "two"), "old");

  fs::create_symlink("/dev/null", dir / "null");
  ASSERT_TRUE(replace_file_atomically(dir / "null", "discarded", 0600, FileMode::Exactly));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "null")));
  // /dev/null is still a character device after being written through the link.
  EXPECT_TRUE(S_ISCHR(stat_of("/dev/null").st_mode));

  const struct {
    const char* name;
    ReplaceStep step;
    const char* error;
  } kFailures[] = {
      {"full", ReplaceStep::Write, "No space left on device (os error 28)"},
      {"fifo", ReplaceStep::Open, "No such device or address (os error 6)"},
      {"sub", ReplaceStep::Open, "Is a directory (os error 21)"},
  };
  fs::create_symlink("/dev/full", dir / "full");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "sub");
  // Each case must fail at the listed step with exactly the listed message.
  for (const auto& c : kFailures) {
    SCOPED_TRACE(c.name);
    auto r = replace_file_atomically(dir / c.name, "x", 0600, FileMode::Exactly);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, c.step);
    EXPECT_EQ(r.error().error.message(), c.error);
  }
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "full")));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "fifo")));
  // The ten entries are target, link, link-to-link, dangling, one, two, null, full, fifo and sub,
  // so none of the failures left a file behind.
  EXPECT_EQ(entries_in(dir.path()), 10u) << "no temporary file left";
}

// Root rewriting another user's history or list leaves it theirs; a secret
// belongs to whoever made it and goes to no other user's pipe.
TEST(ReplaceFile, OwnersWhenRootWrites) {
  // Handing files to another owner with chown needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files for another user";
  test::TempDir dir;
  const fs::path kept = dir.file("kept", "old");
  const fs::path secret = dir.file("secret", "old");
  for (const auto& p : {kept, secret}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(replace_file_atomically(kept, "new", 0644));
  EXPECT_EQ(read_all(kept), "new");
  EXPECT_EQ(stat_of(kept).st_uid, 65534u);
  EXPECT_EQ(stat_of(kept).st_gid, 65534u);
  ASSERT_TRUE(replace_file_atomically(secret, "new", 0600, FileMode::Exactly));
  // With Exactly, root becomes the owner, while the default call kept the earlier owner.
  EXPECT_EQ(stat_of(secret).st_uid, 0u);
  EXPECT_EQ(stat_of(secret).st_mode & 07777, 0600u);

  const fs::path fifo = dir / "theirs";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(::chown(fifo.c_str(), 65534, 65534), 0);
  // O_NONBLOCK keeps the open from waiting for a writer, and an open reader lets a later write
  // succeed, unlike the reader-less fifo above.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto refused = replace_file_atomically(fifo, "secret", 0600, FileMode::Exactly);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.message(), "Permission denied (os error 13)");
  ASSERT_TRUE(replace_file_atomically(fifo, "public", 0644));
  char buf[16] = {};
  // A failing read returns -1, which max clamps to 0, and the 16-byte buffer is enough for
  // "public".
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(0, ::read(reader, buf, sizeof buf)))), "public");
  ::close(reader);
}

}  // namespace
}  // namespace kavlo
