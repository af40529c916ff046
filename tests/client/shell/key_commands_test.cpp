/*
 * Exercises the keygen and pubkey subcommands through the real binary in a temporary directory,
 * then inspects what they leave behind: file content, permission bits, and which files exist after
 * a failure. An identity file is a header line and two 44-character base64 lines. pubkey copies
 * the second of those lines under its own header. Failure cases check the exact stderr, exit
 * status 1, and that no output file was created or changed.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>

#include "client/kavlo_process.hpp"
#include "core/base64.hpp"
#include "core/crypto/keys.hpp"

namespace kavlo::shell {
namespace {

using test::read_file;
using test::write_file;

class KeyCommands : public ::testing::Test {
 protected:
  test::RunResult run(std::vector<std::string> args) {
    return test::run_kavlo(args, dir.path(), {{"HOME", dir.path().string()}, {"NO_COLOR", "1"}});
  }
  // Masks off the file-type bits so only permission bits remain, for example 0100600 becomes 0600.
  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  test::TempDir dir;
};

TEST_F(KeyCommands, KeygenWritesAPrivateIdentityThatLoads) {
  auto r = run({"keygen"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(" INFO kavlo: Generated identity key: identity.key\n")) << r.out;
  const std::string text = read_file(dir / "identity.key");
  // The header is 17 characters plus a newline, and each base64 line is 43 characters plus "=", 44
  // in all.
  EXPECT_TRUE(std::regex_match(text, std::regex("KAVLO-IDENTITY-v1\n[A-Za-z0-9+/]{43}=\n[A-Za-z0-9+/]{43}=\n")))
      << text;
  EXPECT_EQ(mode_of(dir / "identity.key"), 0600u);
  auto loaded = crypto::load_identity_key_file((dir / "identity.key").string());
  ASSERT_TRUE(loaded);
  // The public line is the key that the secret seed actually derives.
  EXPECT_EQ(text.substr(18, 44), base64_encode(loaded->verifying_key()));
}

TEST_F(KeyCommands, KeygenReplacesAnExistingFileWholeAndPrivately) {
  // The old content is longer than a key file and starts at mode 0644, so the size and mode
  // checked afterwards show the file was truncated and narrowed to 0600.
  write_file(dir / "id.key", "old content that is longer than a key file would ever be ..........................."
                             "...............................................................");
  ::chmod((dir / "id.key").c_str(), 0644);
  ASSERT_EQ(run({"keygen", "-o", "id.key", "--key-type", "rsa"}).status, 0);
  const std::string first = read_file(dir / "id.key");
  // 108 = 18 + 45 + 45: the header line plus two 44-character base64 lines with their newlines.
  // --key-type rsa gives the same layout.
  EXPECT_EQ(first.size(), 108u);
  EXPECT_EQ(mode_of(dir / "id.key"), 0600u);
  ASSERT_EQ(run({"keygen", "--output", "id.key"}).status, 0);
  const std::string second = read_file(dir / "id.key");
  EXPECT_EQ(second.size(), 108u);
  // The two runs give different keys, so the second run really wrote a new one.
  EXPECT_NE(first, second);
  // Nothing is left beside it.
  size_t files = 0;
  // Counting directory entries catches any temporary or backup file left beside the key.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
}

// A pipe takes the key as any device does.
TEST_F(KeyCommands, KeygenWritesToStandardOutput) {
  // /dev/stdout is opened and written like any other path, and the key text comes before the log
  // line in stdout.
  auto r = run({"keygen", "-o", "/dev/stdout"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("KAVLO-IDENTITY-v1\n[A-Za-z0-9+/]{43}=\n[A-Za-z0-9+/]{43}=\n")))
      << r.out;
  EXPECT_TRUE(r.out.ends_with(" INFO kavlo: Generated identity key: /dev/stdout\n")) << r.out;
}

TEST_F(KeyCommands, KeygenFailuresLeaveNoFile) {
  std::filesystem::create_directory(dir / "taken");
  // Writes to /dev/full fail with ENOSPC after the open succeeds, giving a write-time error rather
  // than an open-time one.
  std::filesystem::create_symlink("/dev/full", dir / "full");
  const struct {
    std::vector<std::string> args;
    const char* err;
  } kCases[] = {
      {{"keygen", "-o", "missing/id.key"}, "Error: No such file or directory (os error 2)\n"},
      {{"keygen", "-o", "taken"}, "Error: Is a directory (os error 21)\n"},
      // Written through, as to any device: the link and the device stay.
      {{"keygen", "-o", "full"}, "Error: No space left on device (os error 28)\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[2]);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // The failed runs left the directory empty and the link still a link, not replaced by a regular
  // file.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "taken"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "taken"));
  EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(dir / "full")));

  // A configuration that exists must still read, even for keygen.
  write_file(dir / "bad.toml", "mtu = \n");
  // -c names a file that exists but does not parse, and keygen fails on it before writing any key.
  auto r = run({"-c", "bad.toml", "keygen"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: TOML parse error at line 1, column ")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "identity.key"));
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 3u);  // bad.toml, taken and full
}

TEST_F(KeyCommands, PubkeyCopiesTheSecondLine) {
  ASSERT_EQ(run({"keygen"}).status, 0);
  auto r = run({"pubkey", "-k", "identity.key"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(" INFO kavlo: Extracted public key to: public.key\n")) << r.out;
  const std::string id = read_file(dir / "identity.key");
  // The public file is the new header, exactly the 44-character public line from the identity
  // file, and a newline.
  EXPECT_EQ(read_file(dir / "public.key"), "KAVLO-PUBLICKEY-v1\n" + id.substr(18, 44) + "\n");
}

// Each case writes in.key and resets out.key to "untouched", so a failing run that wrote anything
// would show.
TEST_F(KeyCommands, PubkeyInputs) {
  const struct {
    const char* name;
    std::string content;
    const char* out;  // nullptr: fails with `err`
    const char* err;
  } kCases[] = {
      {"crlf", "KAVLO-IDENTITY-v1\r\nPUB\r\nSEC\r\n", "KAVLO-PUBLICKEY-v1\nPUB\n", nullptr},
      {"spaces kept", "KAVLO-IDENTITY-v1\nPUB  \t\nSEC", "KAVLO-PUBLICKEY-v1\nPUB  \t\n", nullptr},
      {"garbage third line", "KAVLO-IDENTITY-v1\nPUB\n\nmore\n", "KAVLO-PUBLICKEY-v1\nPUB\n", nullptr},
      {"inner cr", "KAVLO-IDENTITY-v1\nP\rB\nS\n", "KAVLO-PUBLICKEY-v1\nP\rB\n", nullptr},
      {"two lines", "KAVLO-IDENTITY-v1\nPUB\n", nullptr, "Error: Invalid key file format\n"},
      {"header with space", "KAVLO-IDENTITY-v1 \nPUB\nSEC\n", nullptr, "Error: Invalid key file format\n"},
      {"lower case header", "kavlo-identity-v1\nPUB\nSEC\n", nullptr, "Error: Invalid key file format\n"},
      {"not utf-8", "KAVLO-IDENTITY-v1\n\xff\nSEC\n", nullptr, "Error: stream did not contain valid UTF-8\n"},
  };
  // The header must match exactly and the input must be valid UTF-8. Lines split on "\n", and a
  // trailing "\r" is dropped. Inner "\r", spaces and tabs are kept. A third line must exist but
  // may be empty, and a final newline alone does not count as one.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "in.key", c.content);
    write_file(dir / "out.key", "untouched");
    auto r = run({"pubkey", "--key", "in.key", "-o", "out.key"});
    if (c.out) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(read_file(dir / "out.key"), c.out);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(read_file(dir / "out.key"), "untouched");
    }
  }
  // The same file under two names: the identity survives.
  ASSERT_EQ(run({"keygen"}).status, 0);
  const std::string id = read_file(dir / "identity.key");
  // A hard link gives the same file a second name, so the refusal cannot rest on comparing path
  // text alone.
  std::filesystem::create_hard_link(dir / "identity.key", dir / "alias.key");
  for (const char* out : {"identity.key", "./identity.key", "alias.key"}) {
    SCOPED_TRACE(out);
    auto same = run({"pubkey", "-k", "identity.key", "-o", out});
    EXPECT_EQ(same.status, 1);
    // The message repeats the -o argument as given, not a resolved path.
    EXPECT_EQ(same.err, std::string("Error: Refusing to overwrite the identity key file ") + out +
                            " with its public key\n");
    EXPECT_EQ(read_file(dir / "identity.key"), id);
  }

  // Without -o the output is public.key, which must not be created when the input file is missing.
  auto r = run({"pubkey", "-k", "absent.key"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "public.key"));
}

}  // namespace
}  // namespace kavlo::shell
