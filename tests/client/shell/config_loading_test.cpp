/*
 * Covers how the client reads its configuration. path_extension picks the format from the last
 * path component, and apply_cli_overrides copies command-line values over a loaded ClientConfig.
 * The fixture runs the built program with status in a temporary home directory. Each end-to-end
 * case checks the exit status, the log line naming the file, the exact stderr, and that the status
 * box is printed only on success.
 */
#include <gtest/gtest.h>

#include "client/shell/app.hpp"
#include "client/shell/config_file.hpp"
#include "client/kavlo_process.hpp"

namespace kavlo::shell {
namespace {

using test::write_file;

// Trailing slashes and a final dot component are skipped. A name that only starts with a dot has
// no extension, a trailing dot gives an empty one, and case is kept.
TEST(ConfigFile, ExtensionOfTheLastComponent) {
  const struct {
    const char* path;
    const char* ext;  // nullptr: none
  } kCases[] = {
      {"client.toml", "toml"}, {"a/b.c/client.json", "json"}, {"x.TOML", "TOML"}, {"archive.tar.toml", "toml"},
      {"name.", ""},           {"conf", nullptr},             {".json", nullptr}, {"dir.toml/conf", nullptr},
      {"..", nullptr},         {"a/..", nullptr},             {"..toml", "toml"}, {"c.toml/", "toml"},
      {"c.toml/.", "toml"},    {"", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto ext = path_extension(c.path);
    EXPECT_EQ(ext.has_value(), c.ext != nullptr);
    if (ext && c.ext) {
      EXPECT_EQ(*ext, c.ext);
    }
  }
}

// Matching ignores case and allows trailing digits, but not other trailing text. Each word it does
// not match ends as Safari, the value set beforehand.
TEST(CliOverrides, FingerprintWordsAndOtherOverrides) {
  const struct {
    const char* word;
    transport::TlsFingerprint result;
  } kCases[] = {
      {"chrome", transport::TlsFingerprint::Chrome},    {"CHROME120", transport::TlsFingerprint::Chrome},
      {"Firefox", transport::TlsFingerprint::Firefox},  {"firefox120", transport::TlsFingerprint::Firefox},
      {"safari", transport::TlsFingerprint::Safari},    {"SaFaRi17", transport::TlsFingerprint::Safari},
      {"none", transport::TlsFingerprint::None},        {"Standard", transport::TlsFingerprint::None},
      {"edge", transport::TlsFingerprint::Safari},      {"ios", transport::TlsFingerprint::Safari},
      {"chrome ", transport::TlsFingerprint::Safari},   {"\xE2\x84\xAA", transport::TlsFingerprint::Safari},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.word);
    config::ClientConfig config = config::ClientConfig::defaults();
    config.tls_fingerprint = transport::TlsFingerprint::Safari;  // what the file said
    cli::Args args;
    args.fingerprint = c.word;
    apply_cli_overrides(config, args);
    EXPECT_EQ(config.tls_fingerprint, c.result);
  }
  // Server and bundle are copied as given, with no check that the server is a URL.
  config::ClientConfig config = config::ClientConfig::defaults();
  cli::Args args;
  args.server = "not a url at all";
  args.bundle = "bundle.json";
  apply_cli_overrides(config, args);
  EXPECT_EQ(config.server_address, "not a url at all");
  EXPECT_EQ(config.prekey_bundle, "bundle.json");
}

class ConfigLoading : public ::testing::Test {
 protected:
  // Runs `status`, which reads the configuration first and needs nothing else.
  test::RunResult run(const std::string& config) {
    // HOME points into the temporary directory and NO_COLOR keeps colour codes out of the output,
    // so the log text can be matched literally.
    return test::run_kavlo({"-c", config, "status"}, dir.path(), {{"HOME", dir.path().string()}, {"NO_COLOR", "1"}});
  }
  test::TempDir dir;
};

TEST_F(ConfigLoading, FileNamesAndFormats) {
  // A directory whose name ends in .toml, so reading it fails with the operating system's error.
  std::filesystem::create_directory(dir / "dir.toml");
  write_file(dir / "bom.toml", "\xEF\xBB\xBF" "data_dir = \"d\"\n");
  write_file(dir / "bom.json", "\xEF\xBB\xBF{}");
  // Trailing whitespace after a JSON value is allowed, while the x in trailing.json is reported at
  // column 4.
  write_file(dir / "ok.json", "{\"data_dir\": \"d\"}\r\n\t ");
  write_file(dir / "trailing.json", "{} x");
  // A Latin-1 byte, even inside a comment, makes the whole file fail UTF-8 decoding.
  write_file(dir / "latin1.toml", "# caf\xE9\n");
  // Empty files whose extensions are unsupported, so the format error comes before any parsing.
  for (const char* name : {"x.TOML", "conf", ".json", "name."}) write_file(dir / name, "");

  const struct {
    const char* path;
    int status;
    const char* log;  // the configuration line
    const char* err;  // nullptr: whatever the reader says, checked by prefix below
  } kCases[] = {
      {"absent.json", 0, "No config file found, using defaults", ""},
      {"missing/dir/client.toml", 0, "No config file found, using defaults", ""},
      {"bom.toml", 0, "Loading configuration from bom.toml", ""},
      {"ok.json", 0, "Loading configuration from ok.json", ""},
      {"x.TOML", 1, "Loading configuration from x.TOML", "Error: Unsupported config format: TOML\n"},
      {"conf", 1, "Loading configuration from conf", "Error: Unsupported config format: \n"},
      {".json", 1, "Loading configuration from .json", "Error: Unsupported config format: \n"},
      {"name.", 1, "Loading configuration from name.", "Error: Unsupported config format: \n"},
      {"dir.toml", 1, "Loading configuration from dir.toml", "Error: Is a directory (os error 21)\n"},
      {"latin1.toml", 1, "Loading configuration from latin1.toml", "Error: stream did not contain valid UTF-8\n"},
      {"bom.json", 1, "Loading configuration from bom.json", "Error: expected value at line 1 column 1\n"},
      {"trailing.json", 1, "Loading configuration from trailing.json", "Error: trailing characters at line 1 column 4\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto r = run(c.path);
    EXPECT_EQ(r.status, c.status);
    // The version banner is logged in every case, failures included.
    EXPECT_NE(r.out.find(std::string(" INFO kavlo: KAVLO Client v1.2.0\n")), std::string::npos);
    EXPECT_NE(r.out.find(std::string(" INFO kavlo: ") + c.log + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, c.err);
    // The ╔ box character from the status output appears exactly when the run succeeds.
    EXPECT_EQ(r.out.find("╔") != std::string::npos, c.status == 0);
  }
}

}  // namespace
}  // namespace kavlo::shell
