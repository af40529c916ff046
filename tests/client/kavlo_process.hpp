#pragma once
// Runs the real `kavlo` binary for tests: arguments, environment and working
// directory in, exit status and both output streams out.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace kavlo::test {

// kavlo_binary is the built binary, found through KAVLO_BINARY_DIR.
std::filesystem::path kavlo_binary();

// run_kavlo runs the binary in `cwd` with exactly `env` as its environment
// (PATH is added when missing) and empty standard input.
RunResult run_kavlo(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                    std::map<std::string, std::string> env);

void write_file(const std::filesystem::path& p, std::string_view content);
std::string read_file(const std::filesystem::path& p);

// Running is the binary in the background in `dir` (also its HOME), with
// NO_COLOR and `env` set and its output going to dir/kavlo.log; killed when dropped.
class Running {
 public:
  Running(const std::filesystem::path& dir, std::vector<std::string> args, rlim_t max_files = 0,
          std::map<std::string, std::string> env = {});
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  std::string output() const;
  // wait_for waits up to `limit` for `text` in the output.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  pid_t pid() const { return child_->pid(); }
  // open_descriptors counts the descriptors the process holds.
  size_t open_descriptors() const;

 private:
  std::filesystem::path log_;
  std::unique_ptr<Child> child_;
};

// strip_log_prefix drops the timestamp of each uncoloured log line so output can be compared whole.
std::string strip_log_timestamps(const std::string& out);

}  // namespace kavlo::test
