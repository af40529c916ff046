/*
 * Runs the kavlo binary as a child process in a temporary directory and checks its help and
 * version text, exit statuses, start-up banner and error reports on stdout and stderr. The Entry
 * fixture's run points HOME at that directory and turns colour off. The banner test calls
 * run_kavlo itself so it can set NO_COLOR or leave it unset. error_report is also called
 * in-process to fix the "Caused by" layout independently of any run.
 */
#include <gtest/gtest.h>

#include "client/shell/app.hpp"
#include "client/kavlo_process.hpp"

namespace kavlo::shell {
namespace {

using test::run_kavlo;
using test::TempDir;

// Compared byte for byte with stdout, so any change in the help's wording, order or column
// alignment must be made here too.
constexpr const char* kTopHelp =
    "KAVLO Client - A stealth VPN with Double Ratchet encryption\n"
    "\n"
    "Usage: kavlo [OPTIONS] [COMMAND]\n"
    "\n"
    "Commands:\n"
    "  keygen  Generate new identity key\n"
    "  pubkey  Extract public key from identity file\n"
    "  status  Show VPN status\n"
    "  help    Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -c, --config <CONFIG>            Configuration file [default: client.toml]\n"
    "      --server <SERVER>            Server address (overrides config)\n"
    "      --bundle <BUNDLE>            Path to server prekey bundle JSON file\n"
    "      --fingerprint <FINGERPRINT>  TLS fingerprint for DPI resistance (chrome, firefox, safari, ios, android, "
    "edge, none)\n"
    "  -v, --verbose...                 Enable verbose logging\n"
    "  -h, --help                       Print help\n"
    "  -V, --version                    Print version\n";

class Entry : public ::testing::Test {
 protected:
  // emplace leaves a value the caller already gave, so a test can still pass its own HOME or
  // NO_COLOR.
  test::RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    env.emplace("HOME", dir.path().string());
    env.emplace("NO_COLOR", "1");
    return run_kavlo(args, dir.path(), env);
  }
  TempDir dir;
};

TEST_F(Entry, HelpAndVersionPrintWithoutBanner) {
  auto r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kTopHelp);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(run({"help"}).out, kTopHelp);

  r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kavlo 1.2.0\n");

  r = run({"help", "pubkey"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Extract public key from identity file\n\n"
            "Usage: kavlo pubkey [OPTIONS] --key <KEY>\n\n"
            "Options:\n"
            "  -k, --key <KEY>        Input identity key file\n"
            "  -o, --output <OUTPUT>  Output public key file [default: public.key]\n"
            "  -h, --help             Print help\n");
}

// Status 0 is help or version, and 2 is an argument error, reported with "error: " on stderr and
// nothing on stdout. Status 1 is a run that got past parsing, printed the banner and then failed.
TEST_F(Entry, ExitStatuses) {
  const struct {
    std::vector<std::string> args;
    int status;
    bool banner;
  } kCases[] = {
      {{"-h"}, 0, false},
      {{"status", "--help"}, 0, false},
      {{"-V"}, 0, false},
      {{"--nope"}, 2, false},
      {{"pubkey"}, 2, false},
      {{"status", "-e", "x"}, 2, false},
      {{"-v", "-v"}, 1, true},  // proxy mode without a key file: an error report
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Of these cases, only the one that gets past argument parsing prints the banner.
    EXPECT_EQ(r.out.find(" INFO kavlo: KAVLO Client v1.2.0\n") != std::string::npos, c.banner) << r.out;
    if (c.status == 2) {
      EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(Entry, ErrorReachingTheTopIsReportedOnStderr) {
  test::write_file(dir / "client.yaml", "");
  auto r = run({"-c", "client.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n"));
  // The only newline is the final character, so the report is one line with no "Caused by"
  // section.
  EXPECT_EQ(r.err.find("\n"), r.err.size() - 1) << "one message, no causes: " << r.err;
}

TEST(ErrorReport, LayoutWithCauses) {
  EXPECT_EQ(error_report(Error("boom")), "Error: boom\n");
  // A single cause is printed unnumbered, and each line of a multi-line message is indented by
  // four spaces.
  EXPECT_EQ(error_report(Error("inner\nsecond").context("outer")),
            "Error: outer\n\nCaused by:\n    inner\n    second\n");
  // Each context wraps the error, so the last one added becomes the top message. The causes follow
  // outermost first and are numbered from 0 once there are two or more.
  EXPECT_EQ(error_report(Error("C").context("B").context("A")),
            "Error: A\n\nCaused by:\n    0: B\n    1: C\n");
}

TEST_F(Entry, BannerIsColouredUnlessNoColor) {
  const struct {
    const char* no_color;  // nullptr: unset
    bool coloured;
  } kCases[] = {{nullptr, true}, {"", true}, {"1", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.no_color ? c.no_color : "(unset)");
    std::map<std::string, std::string> env{{"HOME", dir.path().string()}};
    if (c.no_color) env["NO_COLOR"] = c.no_color;
    auto r = run_kavlo({}, dir.path(), env);
    // Only the first line of stdout, the start-up banner, is examined.
    const auto first = r.out.substr(0, r.out.find('\n'));
    if (c.coloured) {
      EXPECT_TRUE(first.ends_with("\x1b[32m INFO\x1b[0m \x1b[2mkavlo\x1b[0m\x1b[2m:\x1b[0m KAVLO Client v1.2.0")) << first;
    } else {
      EXPECT_TRUE(first.ends_with("Z  INFO kavlo: KAVLO Client v1.2.0")) << first;
      EXPECT_EQ(first.size(), 27 + 33u);
    }
  }
}

}  // namespace
}  // namespace kavlo::shell
