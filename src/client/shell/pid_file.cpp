/*
 * Records the process ID in a file in the data directory and removes it again through
 * PidFileGuard. write_pid_file creates the directory and writes the file on the blocking executor,
 * then hands a guard holding the path and PID to the caller. The guard's remove unlinks the file
 * only while it still holds exactly that PID. A pid_ of 0 marks a guard that has nothing to
 * remove.
 */
#include "client/shell/pid_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "client/shell/runtime.hpp"
#include "core/log.hpp"

namespace kavlo::shell {
namespace {

Result<void> write_whole(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::from_errno(errno);
  // Short writes are resumed and EINTR is retried until the whole text has been written.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error::from_errno(err);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && errno != EINTR) return Error::from_errno(errno);
  return {};
}

// read_small reads a file of at most a few bytes; nullopt when it cannot.
std::optional<std::string> read_small(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[64];
  // Stops at end of file or once more than 64 bytes have been read, so a large file is never read
  // whole; text that long can never equal a decimal PID anyway.
  while (out.size() <= 64) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

PidFileGuard& PidFileGuard::operator=(PidFileGuard&& o) noexcept {
  // Self-assignment does nothing. Otherwise this guard's own file is handled first, and the source
  // is disarmed by zeroing its pid_, so only one guard ever removes a given file.
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    pid_ = o.pid_;
    o.pid_ = 0;
  }
  return *this;
}

void PidFileGuard::remove() {
  if (pid_ == 0) return;
  // Another instance may have overwritten the file since: then it is theirs.
  auto text = read_small(path_);
  if (text && *text == std::to_string(pid_)) ::unlink(path_.c_str());
  // The guard is disarmed even when the file was left in place, so repeated calls do nothing.
  pid_ = 0;
}

asio::awaitable<Result<PidFileGuard>> write_pid_file(asio::any_io_executor blocking,
                                                     std::filesystem::path data_dir) {
  std::filesystem::path pid_path = data_dir / kPidFileName;
  const pid_t pid = ::getpid();
  // The lambda captures the coroutine's locals by reference; they stay alive because the coroutine
  // waits for the task to finish.
  auto written = co_await async::spawn_blocking(blocking, [&]() -> Result<void> {
    // An empty data directory is the working directory, which already exists.
    if (!data_dir.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(data_dir, ec);
      if (ec) return Error::from_code(ec);
    }
    return write_whole(pid_path, std::to_string(pid));
  });
  if (!written) co_return std::move(written).error();
  LOG_INFO("kavlo", "Saved PID to {}", pid_path.string());
  co_return PidFileGuard(pid_path, pid);
}

}  // namespace kavlo::shell
