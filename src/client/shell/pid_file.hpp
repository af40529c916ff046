#pragma once
// The PID file "kavlo.pid" in the data directory and the guard that removes it.

#include <sys/types.h>

#include <filesystem>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace kavlo::shell {

inline constexpr const char* kPidFileName = "kavlo.pid";

// PidFileGuard removes the PID file when dropped, but only while it still
// holds this process's ID: a newer instance's file is left alone.
class PidFileGuard {
 public:
  PidFileGuard() = default;  // guards nothing
  PidFileGuard(std::filesystem::path path, pid_t pid) : path_(std::move(path)), pid_(pid) {}
  PidFileGuard(PidFileGuard&& o) noexcept : path_(std::move(o.path_)), pid_(o.pid_) { o.pid_ = 0; }
  PidFileGuard& operator=(PidFileGuard&& o) noexcept;
  PidFileGuard(const PidFileGuard&) = delete;
  PidFileGuard& operator=(const PidFileGuard&) = delete;
  ~PidFileGuard() { remove(); }

  const std::filesystem::path& path() const { return path_; }

 private:
  void remove();

  std::filesystem::path path_;
  pid_t pid_ = 0;  // 0: guards nothing
};

// write_pid_file creates `data_dir` with its parents, writes this process's ID
// to "kavlo.pid" in it and logs "Saved PID to {}"; file work runs on `blocking`.
// Fails with the plain system error.
boost::asio::awaitable<Result<PidFileGuard>> write_pid_file(boost::asio::any_io_executor blocking,
                                                            std::filesystem::path data_dir);

}  // namespace kavlo::shell
