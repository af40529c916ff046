#pragma once
// Child: a program that a test or a benchmark starts (argv, environment,
// working directory, standard streams), killed and reaped when dropped so a
// failing assertion leaves nothing running behind it.

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlo::test {

// Stream is where one standard stream of a child goes.
struct Stream {
  enum class Kind { Inherit, Null, File, Pipe, SameAsOut };
  Kind kind = Kind::Inherit;
  std::filesystem::path path;  // Kind::File: read as input, emptied as output

  static Stream inherit() { return {}; }
  static Stream null() { return {Kind::Null, {}}; }
  static Stream file(std::filesystem::path p) { return {Kind::File, std::move(p)}; }
  // pipe: the parent reads it through Child::out_fd() / err_fd().
  static Stream pipe() { return {Kind::Pipe, {}}; }
  // same_as_out: standard error shares standard output's file or pipe, so
  // the lines of both keep their order.
  static Stream same_as_out() { return {Kind::SameAsOut, {}}; }
};

struct ChildOptions {
  // The whole environment when set, so a test does not depend on its
  // caller's; this process's own otherwise (see environment_with).
  std::optional<std::map<std::string, std::string>> env{};
  std::filesystem::path cwd{};  // this process's when empty
  Stream in = Stream::null();
  Stream out = Stream::inherit();
  Stream err = Stream::inherit();
  rlim_t max_files = 0;       // RLIMIT_NOFILE of the child when non-zero
  int stop_signal = SIGKILL;  // sent on drop to a child still running
};

// environment_with is this process's environment with `changes` over it.
std::map<std::string, std::string> environment_with(const std::map<std::string, std::string>& changes);

// find_program looks `name` up in PATH as execvp would; empty when not found.
std::filesystem::path find_program(std::string_view name);

class Child {
 public:
  // argv[0] without a slash is looked up in PATH before the fork: between
  // fork and exec only async-signal-safe calls are made. A program that
  // cannot be started exits with 127 (126 when `cwd` cannot be entered).
  // Throws std::runtime_error when a file, pipe or the fork fails.
  explicit Child(std::vector<std::string> argv, ChildOptions opts = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // out_fd / err_fd: the read ends of Stream::pipe() outputs (-1 otherwise),
  // closed by the Child.
  int out_fd() const { return out_fd_; }
  int err_fd() const { return err_fd_; }
  bool running() const { return pid_ > 0 && status_ < 0; }
  void signal(int sig) const;
  // wait waits for the end: the exit status, or 128 + the signal that ended it.
  int wait();
  // wait_for is wait bounded by `limit`: nullopt while the child still runs.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // read_pipes reads the output pipes to their ends (both at once, so a
  // child filling one never blocks) into `out` and `err`.
  void read_pipes(std::string* out, std::string* err);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  int stop_signal_ = SIGKILL;
  int out_fd_ = -1, err_fd_ = -1;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output when it is a Stream::pipe()
  std::string err;  // standard error when it is a Stream::pipe()
};

// run starts `argv`, reads its pipes to their ends and waits for it.
RunResult run(std::vector<std::string> argv, ChildOptions opts = {});

// status_field is a number from /proc/<pid>/status ("VmRSS:", "Threads:");
// -1 when absent, as once the process is gone.
long status_field(pid_t pid, std::string_view field);

}  // namespace kavlo::test
