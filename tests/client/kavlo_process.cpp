/*
 * Runs the built kavlo binary for tests, which find it through KAVLO_BINARY_DIR. run_kavlo runs it
 * to completion with both output streams piped back. Running starts it in the background in a
 * folder, writing all its output to one log file there. output and wait_for read that file again
 * on each call.
 */
#include "client/kavlo_process.hpp"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kavlo::test {

// Throws instead of guessing a path when the variable is unset; the binary is expected at
// <dir>/src/client/kavlo.
std::filesystem::path kavlo_binary() {
  const char* dir = std::getenv("KAVLO_BINARY_DIR");
  if (dir == nullptr) throw std::runtime_error("KAVLO_BINARY_DIR is not set");
  return std::filesystem::path(dir) / "src" / "client" / "kavlo";
}

RunResult run_kavlo(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                    std::map<std::string, std::string> env) {
  // A caller's own PATH is kept; the default is added only so the child can still find system
  // tools.
  if (!env.contains("PATH")) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> argv{kavlo_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(std::move(argv), {.env = std::move(env), .cwd = cwd, .out = Stream::pipe(), .err = Stream::pipe()});
}

void write_file(const std::filesystem::path& p, std::string_view content) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string strip_log_timestamps(const std::string& out) {
  // Matches a 28-character stamp plus its trailing space, only at the start of the text or right
  // after a newline; $1 puts that newline back, so the line breaks stay.
  static const std::regex kStamp(R"((^|\n)\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z )");
  return std::regex_replace(out, kStamp, "$1");
}

Running::Running(const std::filesystem::path& dir, std::vector<std::string> args, rlim_t max_files,
                 std::map<std::string, std::string> env)
    : log_(dir / "kavlo.log") {
  args.insert(args.begin(), kavlo_binary().string());
  // Caller entries are applied after these defaults, so `env` can override HOME or NO_COLOR.
  std::map<std::string, std::string> changes{{"HOME", dir.string()}, {"NO_COLOR", "1"}};
  for (auto& [k, v] : env) changes[k] = std::move(v);
  // The log is emptied before the start: a wait right after a restart in the
  // same folder must not find the previous process's lines.
  child_ = std::make_unique<Child>(std::move(args), ChildOptions{.env = environment_with(changes),
                                                                 .cwd = dir,
                                                                 .in = Stream::inherit(),
                                                                 .out = Stream::file(log_),
                                                                 .err = Stream::same_as_out(),
                                                                 .max_files = max_files});
}

Running::~Running() = default;

std::string Running::output() const { return read_file(log_); }

// Checks before the deadline test, so text already logged is found even with a zero limit; the log
// is re-read every 20 ms.
bool Running::wait_for(std::string_view text, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (output().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Stops on any error, such as the process having exited, and returns the count reached so far,
// possibly 0.
size_t Running::open_descriptors() const {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid()) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

}  // namespace kavlo::test
