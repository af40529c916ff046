#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kavlo {
Result<void> write_all(int fd, ByteView data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) return Error::from_errno(EIO);  // a write that accepts nothing
    data = data.subspan(static_cast<size_t>(n));
  }
  return Result<void>{};
}

Expected<void, ReplaceFailure> replace_file_atomically(const std::filesystem::path& path, std::string_view text,
                                                       mode_t mode, FileMode how) {
  using Outcome = Expected<void, ReplaceFailure>;
  struct stat st{};
  const bool exists = how == FileMode::KeepExisting && ::stat(path.c_str(), &st) == 0;

  const std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::string tmpl = (dir / (path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Outcome(ReplaceFailure{ReplaceStep::Open, Error::from_errno(errno)});
  auto fail = [&](ReplaceStep step, Error e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Outcome(ReplaceFailure{step, std::move(e)});
  };
  if (exists) {
    mode = st.st_mode & 07777;
  } else if (how == FileMode::KeepExisting) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  if (::fchmod(fd, mode) != 0) return fail(ReplaceStep::Open, Error::from_errno(errno));
  if (auto w = write_all(fd, as_bytes(text)); !w) return fail(ReplaceStep::Write, std::move(w).error());
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return fail(ReplaceStep::Sync, Error::from_errno(errno));
  }
  ::close(fd);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    Error e = Error::from_errno(errno);
    ::unlink(tmpl.c_str());
    return Outcome(ReplaceFailure{ReplaceStep::Rename, std::move(e)});
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Outcome();
}

}  // namespace kavlo
