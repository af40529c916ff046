/*
 * Runs write_pid_file against temporary directories and checks the file it writes, the log line it
 * emits, and what its PidFileGuard removes when destroyed. The fixture sends log output into log_
 * through the global g_log. Each call gets a fresh io_context, while blocking work goes to a
 * one-thread pool that lives as long as the test.
 */
#include "client/shell/pid_file.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "client/kavlo_process.hpp"
#include "core/log.hpp"

namespace kavlo::shell {
namespace {

namespace asio = boost::asio;

// The sink lambda captures nothing, so it reaches the fixture's string through this pointer.
std::string* g_log = nullptr;

class PidFile : public ::testing::Test {
 protected:
  PidFile() {
    g_log = &log_;
    log::configure(log::Level::Info, false);
    log::set_sink([](std::string_view s) { g_log->append(s); });
  }
  ~PidFile() override {
    // The sink is cleared before log_ is destroyed, so later logging cannot append to a dead
    // string. join waits for any blocking work still on the pool.
    log::set_sink(nullptr);
    pool_.join();
  }
  Result<PidFileGuard> write(const std::filesystem::path& data_dir) {
    asio::io_context ctx;
    auto f = asio::co_spawn(ctx, write_pid_file(pool_.get_executor(), data_dir), asio::use_future);
    ctx.run();
    // get() rethrows if the coroutine threw; otherwise it yields the Result.
    return f.get();
  }
  test::TempDir dir_;
  std::string log_;
  asio::thread_pool pool_{1};
};

TEST_F(PidFile, WrittenIntoNewDirectoriesAndRemovedByTheGuard) {
  const auto data = dir_ / "a/b/kavlo";
  const auto pid_path = data / "kavlo.pid";
  {
    auto guard = write(data);
    ASSERT_TRUE(guard) << guard.error().message();
    EXPECT_EQ(test::read_file(pid_path), std::to_string(::getpid()));
    EXPECT_TRUE(log_.ends_with(" INFO kavlo: Saved PID to " + pid_path.string() + "\n")) << log_;
    // The moved-to guard keeps the path, and the file is gone once both guards have left scope.
    PidFileGuard moved = std::move(*guard);
    EXPECT_EQ(moved.path(), pid_path);
  }
  EXPECT_FALSE(std::filesystem::exists(pid_path));

  // Written again over an older file, truncating it.
  test::write_file(pid_path, "9999999999999");
  {
    auto guard = write(data);
    ASSERT_TRUE(guard);
    // The old value has more digits than the pid, so an exact match shows the file was truncated,
    // not overwritten in place.
    EXPECT_EQ(test::read_file(pid_path), std::to_string(::getpid()));
  }
  EXPECT_FALSE(std::filesystem::exists(pid_path));
}

TEST_F(PidFile, EmptyDataDirectoryIsTheWorkingDirectory) {
  // Restores the working directory on every exit from the test, including a failed ASSERT.
  struct Chdir {
    std::filesystem::path back = std::filesystem::current_path();
    explicit Chdir(const std::filesystem::path& to) { std::filesystem::current_path(to); }
    ~Chdir() { std::filesystem::current_path(back); }
  } in_dir(dir_.path());
  {
    // An empty path puts kavlo.pid in the current directory, here dir_.
    auto guard = write("");
    ASSERT_TRUE(guard) << guard.error().message();
    EXPECT_EQ(test::read_file(dir_ / "kavlo.pid"), std::to_string(::getpid()));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "kavlo.pid"));
}

TEST_F(PidFile, AnotherInstancesFileIsLeftInPlace) {
  const auto pid_path = dir_ / "kavlo.pid";
  {
    auto guard = write(dir_.path());
    ASSERT_TRUE(guard);
    // Rewritten with another value while the guard lives; the guard's destruction must leave it.
    test::write_file(pid_path, "1");  // a newer instance took over
  }
  EXPECT_EQ(test::read_file(pid_path), "1");
  {
    auto guard = write(dir_.path());
    ASSERT_TRUE(guard);
    // The guard must cope with its file already being gone.
    std::filesystem::remove(pid_path);  // already gone: nothing to do
  }
  EXPECT_FALSE(std::filesystem::exists(pid_path));
}

TEST_F(PidFile, FailuresArePlainSystemErrors) {
  test::write_file(dir_ / "file", "x");
  auto r = write(dir_ / "file" / "kavlo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Not a directory (os error 20)");
  // The system error comes back as it is, with no context added.
  EXPECT_TRUE(r.error().causes().empty());

  std::filesystem::create_directories(dir_ / "d" / "kavlo.pid");
  r = write(dir_ / "d");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "d" / "kavlo.pid"));
  // Neither failure logged anything, in particular no "Saved PID" line.
  EXPECT_EQ(log_, "");
}

}  // namespace
}  // namespace kavlo::shell
