// The child-process helper that the tests and benchmarks start programs with.

#include "support/child_process.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace kavlo::test {
namespace {

using namespace std::chrono_literals;

RunResult sh(const std::string& script, ChildOptions opts = {}) {
  if (opts.out.kind == Stream::Kind::Inherit) opts.out = Stream::pipe();
  if (opts.err.kind == Stream::Kind::Inherit) opts.err = Stream::pipe();
  return run({"sh", "-c", script}, std::move(opts));
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(ChildProcess, StatusIsTheExitCodeOr128PlusTheSignal) {
  TempDir dir;
  struct Case {
    std::vector<std::string> argv;
    std::filesystem::path cwd;
    int want;
  } cases[] = {
      {{"true"}, {}, 0},
      {{"sh", "-c", "exit 3"}, {}, 3},
      {{"sh", "-c", "kill -TERM $$"}, {}, 128 + SIGTERM},
      {{"no-such-program-anywhere"}, {}, 127},
      {{"true"}, dir / "missing", 126},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    EXPECT_EQ(run(c.argv, {.cwd = c.cwd}).status, c.want);
  }
}

TEST(ChildProcess, GetsExactlyItsEnvironmentWorkingDirectoryAndStreams) {
  TempDir dir;
  auto r = sh("env | sort; pwd; read line; echo \"in:$line\"; echo to-err >&2",
              {.env = std::map<std::string, std::string>{{"A", "1"}, {"B", "two words"}},
               .cwd = dir.path(),
               .in = Stream::file(dir.file("input", "first\n"))});
  EXPECT_EQ(r.status, 0) << r.err;
  // sh adds PWD (and may add SHLVL and _); nothing of this process comes through.
  EXPECT_NE(r.out.find("A=1\nB=two words\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("PATH="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n" + dir.path().string() + "\nin:first\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "to-err\n");

  // Without an environment of its own it has this one's, with the changes over it.
  ::setenv("KAVLO_CHILD_TEST", "parent", 1);
  auto inherited = sh("echo \"$KAVLO_CHILD_TEST $HOME\"", {.env = environment_with({{"HOME", "/elsewhere"}})});
  ::unsetenv("KAVLO_CHILD_TEST");
  EXPECT_EQ(inherited.out, "parent /elsewhere\n");

  // Both streams into one file keep their order, and the file starts empty.
  dir.file("log", "left over from before\n");
  EXPECT_EQ(sh("echo one; echo two >&2; echo three", {.out = Stream::file(dir / "log"), .err = Stream::same_as_out()})
                .status,
            0);
  EXPECT_EQ(slurp(dir / "log"), "one\ntwo\nthree\n");

  // The descriptor limit applies to the child.
  EXPECT_EQ(sh("ulimit -n", {.max_files = 64}).out, "64\n");
}

TEST(ChildProcess, WaitIsBoundedAndDroppingStopsTheChild) {
  pid_t pid = -1;
  {
    Child c({"sleep", "30"});
    pid = c.pid();
    EXPECT_EQ(c.wait_for(50ms), std::nullopt);
    EXPECT_TRUE(c.running());
  }
  // Killed and reaped: the pid is gone.
  EXPECT_NE(::kill(pid, 0), 0);

  // A gentler stop signal lets the program finish its own way.
  TempDir dir;
  {
    Child c({"sh", "-c", "trap 'echo stopped; exit 0' TERM; echo ready; while :; do sleep 0.05; done"},
            {.out = Stream::file(dir / "log"), .stop_signal = SIGTERM});
    for (int i = 0; i < 500 && slurp(dir / "log").empty(); ++i) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(slurp(dir / "log"), "ready\nstopped\n");
}

}  // namespace
}  // namespace kavlo::test
