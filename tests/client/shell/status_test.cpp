/*
 * End-to-end checks of the status command, run as a child process with HOME and the working
 * directory set to a temporary directory. The command therefore reads its pid file and stats
 * history from that directory's .local/share/kavlo. Expected output is assembled from the fixed
 * box rows declared below and compared byte for byte after box() strips the start-up log lines.
 * Cases cover process states from the pid file, pid files that fail to parse, broken history
 * files, a reference box, the recent-entries count and a data directory set in client.toml.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/kavlo_process.hpp"
#include "client/stats/stats.hpp"

namespace kavlo::shell {
namespace {

using test::write_file;

// The box rows are matched byte for byte, box-drawing characters and trailing padding included.
const std::string kTop = "╔══════════════════════════════════════════════════════════════╗\n";
const std::string kTitle = "║                    KAVLO Client Status                      ║\n";
const std::string kSep = "╠══════════════════════════════════════════════════════════════╣\n";
const std::string kBottom = "╚══════════════════════════════════════════════════════════════╝\n";
// The status word keeps its ANSI colour codes (red for stopped, green for running) even though
// run() sets NO_COLOR.
const std::string kStopped = "║  Status: \x1b[31mStopped\x1b[0m                                             ║\n";
const std::string kRunning = "║  Status: \x1b[32mRunning\x1b[0m                                              ║\n";
// The tail printed for an empty history: its own header with a count of 0, a message row and the
// bottom border.
const std::string kNoHistory = kSep + "║  Historical Stats (0 entries)                                ║\n" + kSep +
                               "║  No historical data available                              ║\n" + kBottom;

// The padding is a fixed 49 spaces, not adjusted to the PID's length.
std::string pid_row(const std::string& pid) { return "║  PID: " + pid + std::string(49, ' ') + "║\n"; }

// A process ID that nobody uses any more.
pid_t dead_pid() {
  // Waiting reaps the child, so no zombie keeps its PID in use when the command checks it.
  test::Child child({"true"});
  child.wait();
  return child.pid();
}

// The outer timestamp and the snapshot's timestamp agree. Only the receive rate is set; every
// other snapshot field keeps its default.
stats::StatsEntry entry(uint64_t secs, double rate) {
  stats::StatsEntry e;
  e.timestamp_secs = secs;
  e.snapshot.timestamp = stats::UtcTime{static_cast<int64_t>(secs), 0};
  e.snapshot.messages_received_per_sec = rate;
  return e;
}

class Status : public ::testing::Test {
 protected:
  // The data directory exists before each test, so pid and history files can be written into it
  // before the command runs.
  Status() : data(dir / ".local/share/kavlo") { std::filesystem::create_directories(data); }

  test::RunResult run(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "status");
    // HOME and the working directory both point at the temporary directory, so config and data
    // paths resolve inside it.
    return test::run_kavlo(args, dir.path(), {{"HOME", dir.path().string()}, {"NO_COLOR", "1"}});
  }
  // box is what status printed after the start-up log lines, timestamps removed.
  static std::string box(const test::RunResult& r) {
    const std::string out = test::strip_log_timestamps(r.out);
    const std::string head = " INFO kavlo: No config file found, using defaults\n";
    auto at = out.find(head);
    // If the no-config line is missing, the whole output is returned, so the comparison fails on
    // the full text instead of an empty string.
    return at == std::string::npos ? out : out.substr(at + head.size());
  }
  // Writes the history's JSON under the file name the command loads from the data directory.
  void write_history(const stats::StatsHistory& h) { write_file(data / "kavlo_stats.json", h.to_json()); }

  test::TempDir dir;
  std::filesystem::path data;
};

TEST_F(Status, NothingThereIsStoppedWithoutHistory) {
  auto r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // With no pid file and no history the command succeeds. It prints the version and no-config log
  // lines, then a stopped box with the empty-history tail.
  EXPECT_EQ(test::strip_log_timestamps(r.out),
            " INFO kavlo: KAVLO Client v1.2.0\n"
            " INFO kavlo: No config file found, using defaults\n" +
                kTop + kTitle + kSep + kStopped + kNoHistory);
}

// The box is the command's result: a box that cannot be written is a failure.
TEST_F(Status, AReportThatCannotBeWrittenFails) {
  // /dev/full makes every write to stdout fail with ENOSPC, so the command must exit 1 and report
  // the OS error on stderr.
  auto r = test::run({test::kavlo_binary().string(), "status"},
                     {.env = std::map<std::string, std::string>{{"HOME", dir.path().string()},
                                                                {"NO_COLOR", "1"},
                                                                {"PATH", "/usr/local/bin:/usr/bin:/bin"}},
                      .cwd = dir.path(),
                      .out = test::Stream::file("/dev/full"),
                      .err = test::Stream::pipe()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: No space left on device (os error 28)\n");

  // A reader that leaves (`status | head -1`) is no failure: its end of the
  // pipe is closed before the report is written.
  r = test::run({"/bin/bash", "-c", "set -o pipefail; \"$0\" status | { exec <&-; sleep 0.3; }",
                 test::kavlo_binary().string()},
                {.env = std::map<std::string, std::string>{{"HOME", dir.path().string()},
                                                           {"PATH", "/usr/local/bin:/usr/bin:/bin"}},
                 .cwd = dir.path(),
                 .out = test::Stream::pipe(),
                 .err = test::Stream::pipe()});
  // Under pipefail, a failed write or a death by SIGPIPE in the command would make the pipeline
  // fail, so 0 means a closed reader is not treated as an error.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// The pid file is trimmed of surrounding whitespace, and a leading plus sign is accepted. The PID
// row echoes the trimmed text, so " +N\n" shows as "+N".
TEST_F(Status, ProcessStates) {
  const std::string me = std::to_string(::getpid());
  const struct {
    std::string pid_file;
    std::string head;  // status and PID rows
  } kCases[] = {
      {me, kRunning + pid_row(me)},
      {" +" + me + "\n", kRunning + pid_row("+" + me)},
      {std::to_string(dead_pid()), kStopped},
      {"0", kStopped},           // kill() would test our own process group
      {"4294967295", kStopped},  // kill(-1, 0) would address every process
      {"2147483648", kStopped},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pid_file);
    // Every case overwrites the same pid file and runs the binary afresh, with no history file
    // present.
    write_file(data / "kavlo.pid", c.pid_file);
    auto r = run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box(r), kTop + kTitle + kSep + c.head + kNoHistory);
  }
}

// The pid file is parsed before anything is printed: a bad one exits 1 with the parse error and no
// box border. 4294967296 is one above the 32-bit unsigned maximum, so the PID is read as an
// unsigned 32-bit value.
TEST_F(Status, BadPidFileFailsBeforeAnyRow) {
  const struct {
    const char* content;
    const char* err;
  } kCases[] = {
      {"abc", "Error: invalid digit found in string\n"},
      {"\n", "Error: cannot parse integer from empty string\n"},
      {"-42", "Error: invalid digit found in string\n"},
      {"4294967296", "Error: number too large to fit in target type\n"},
      {"\xff", "Error: stream did not contain valid UTF-8\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    write_file(data / "kavlo.pid", c.content);
    auto r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("╔"), std::string::npos) << r.out;
  }
}

// A history file that fails to parse is not fatal: the command exits 0 and shows the parse message
// in place of the history section.
TEST_F(Status, HistoryFileProblemsShowAnErrorRow) {
  const struct {
    const char* content;
    const char* message;
  } kCases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"entries": []})", "missing field `max_size` at line 1 column 15"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    write_file(data / "kavlo_stats.json", c.content);
    auto r = run();
    EXPECT_EQ(r.status, 0) << r.err;
    // The error row is padded with a fixed 34 spaces, whatever the message's length.
    const std::string row = std::string("║  Error loading stats: ") + c.message + std::string(34, ' ') + "║\n";
    EXPECT_EQ(box(r), kTop + kTitle + kSep + kStopped + kSep + row + kBottom);
  }
}

// Compares against a reference box stored in the source tree, found through KAVLO_SOURCE_DIR,
// after three adjustments for this run: green codes around Running, the current PID in place of
// 4242, and the stats-loaded log line.
TEST_F(Status, ExampleBoxByteForByte) {
  stats::StatsHistory h = stats::StatsHistory::create();
  h.entries.push_back(entry(1735725600, 1.26));
  h.entries.push_back(entry(1735725780, 2));
  stats::StatsEntry last = entry(1735725960, 12.34);
  // Per the format checks, these should show as 01:02:05, 1,234,567, 1.50 KB and 5.00 GB.
  last.snapshot.connection_uptime_secs = 3725;
  last.snapshot.messages_sent_total = 1234567;
  last.snapshot.messages_received_total = 987;
  last.snapshot.bytes_sent_total = 1536;
  last.snapshot.bytes_received_total = 5368709120;
  h.entries.push_back(last);
  write_history(h);
  const std::string me = std::to_string(::getpid());
  write_file(data / "kavlo.pid", me);

  // The reference box, for process 4242, with the colours added back.
  std::string expected = test::read_file(std::filesystem::path(std::getenv("KAVLO_SOURCE_DIR")) /
                                         "tests/client/data/status_example_box.txt");
  // The reference is stored without colour codes, so the green codes are added around the first
  // Running.
  expected.replace(expected.find("Running"), 7, "\x1b[32mRunning\x1b[0m");
  expected.replace(expected.find(pid_row("4242")), pid_row("4242").size(), pid_row(me));
  const std::string loaded =
      " INFO kavlo::stats: Loaded 3 stats entries from " + (data / "kavlo_stats.json").string() + "\n";
  // The stats-loaded log line appears in the output right after the PID row, so it is inserted
  // there.
  const size_t after_pid = expected.find(pid_row(me)) + pid_row(me).size();
  expected.insert(after_pid, loaded);

  auto r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(box(r), expected);
}

// A single entry shows the latest figures but never a recent-entries section, even when ten are
// asked for. With three entries, 0 hides the section, 10 lists all three newest first, and 2 keeps
// the two newest.
TEST_F(Status, RecentEntriesFollowTheRequestedCount) {
  stats::StatsHistory h = stats::StatsHistory::create();
  h.entries.push_back(entry(1735725600, 0.25));
  write_history(h);
  // One entry: the figures, never a recent-entries section.
  std::string one = box(run({"-e", "10"}));
  EXPECT_NE(one.find("║  Last Update: 2025-01-01 10:00:00"), std::string::npos) << one;
  EXPECT_EQ(one.find("Recent Entries"), std::string::npos);

  h.entries.push_back(entry(1735725660, 0.35));
  h.entries.push_back(entry(1735725720, 0.45));
  write_history(h);
  std::string none = box(run({"--entries", "0"}));
  EXPECT_EQ(none.find("Recent Entries"), std::string::npos);

  std::string ten = box(run({"-e", "10"}));
  // The header echoes the requested count ("last 10") although only three entries exist. Rates
  // print with one decimal: 0.25 shows as 0.2, 0.35 as 0.3 and 0.45 as 0.5.
  const std::string tail = kSep + "║  Recent Entries (last 10)" + std::string(32, ' ') + "║\n" + kSep +
                           "║  2025-01-01 10:02:00 - 0.5 msg/s" + std::string(27, ' ') + "║\n" +
                           "║  2025-01-01 10:01:00 - 0.3 msg/s" + std::string(27, ' ') + "║\n" +
                           "║  2025-01-01 10:00:00 - 0.2 msg/s" + std::string(27, ' ') + "║\n" + kBottom;
  EXPECT_TRUE(ten.ends_with(tail)) << ten;

  std::string two = box(run({"-e", "2"}));
  EXPECT_NE(two.find("10:01:00"), std::string::npos);
  // With two requested, only the two newest entries are listed, so the oldest entry's row is
  // absent.
  EXPECT_EQ(two.find("10:00:00 -"), std::string::npos);
}

// data_dir in client.toml, placed in the run's working directory (which is also HOME), moves where
// the pid file is looked for. The default data directory is left without one.
TEST_F(Status, ConfiguredDataDirectoryIsWhereItLooks) {
  const auto custom = dir / "custom";
  std::filesystem::create_directories(custom);
  write_file(custom / "kavlo.pid", std::to_string(::getpid()));
  write_file(dir / "client.toml", "data_dir = \"" + custom.string() + "\"\n");
  auto r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(kRunning), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kavlo::shell
