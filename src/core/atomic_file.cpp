#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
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

namespace {

using Outcome = Expected<void, ReplaceFailure>;

Outcome failed(ReplaceStep step, int err) { return Outcome(ReplaceFailure{step, Error::from_errno(err)}); }

// opened_path: where the kernel found the regular file open at `fd`, links
// followed; nullopt where the system does not say.
std::optional<std::filesystem::path> opened_path(int fd) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !p.is_absolute() || p.string().ends_with(" (deleted)")) return std::nullopt;
  return p;
}

// write_through writes `text` to what `fd` opened that is no regular file
// (a device, a pipe, a terminal): there is nothing to rename over.
Outcome write_through(int fd, std::string_view text) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  auto w = write_all(fd, as_bytes(text));
  ::close(fd);
  if (!w) return Outcome(ReplaceFailure{ReplaceStep::Write, std::move(w).error()});
  return Outcome();
}

// write_in_place truncates the caller's own regular file at `path` and
// writes `text` into it: for where no new file can be renamed over it.
Outcome write_in_place(const std::filesystem::path& path, std::string_view text, mode_t mode, FileMode how) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failed(ReplaceStep::Open, errno);
  auto fail = [&](ReplaceStep step, Error e) {
    ::close(fd);
    return Outcome(ReplaceFailure{step, std::move(e)});
  };
  // Made private before anything of it is cut.
  if (how == FileMode::Exactly && ::fchmod(fd, mode) != 0) return fail(ReplaceStep::Open, Error::from_errno(errno));
  if (::ftruncate(fd, 0) != 0) return fail(ReplaceStep::Write, Error::from_errno(errno));
  if (auto w = write_all(fd, as_bytes(text)); !w) return fail(ReplaceStep::Write, std::move(w).error());
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return fail(ReplaceStep::Sync, Error::from_errno(errno));
  }
  ::close(fd);
  return Outcome();
}

}  // namespace

Expected<void, ReplaceFailure> replace_file_atomically(const std::filesystem::path& given, std::string_view text,
                                                       mode_t mode, FileMode how) {
  // The kernel resolves the path, with its own guards on links and pipes in
  // shared directories; a pipe with no reader fails instead of waiting.
  std::filesystem::path path = given;
  struct stat st{};
  bool exists = false;
  if (int fd = ::open(given.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return failed(ReplaceStep::Open, err);
    }
    if (!S_ISREG(st.st_mode)) {
      // A secret goes to no device or pipe of another user.
      if (how == FileMode::Exactly && st.st_uid != ::geteuid() && st.st_uid != 0) {
        ::close(fd);
        return failed(ReplaceStep::Open, EACCES);
      }
      return write_through(fd, text);
    }
    exists = true;
    path = opened_path(fd).value_or(given);  // links stay links
    ::close(fd);
  } else if (errno != ENOENT && errno != EACCES && errno != EPERM) {
    return failed(ReplaceStep::Open, errno);  // a directory, a pipe with no reader, a loop
  } else {
    // Missing, a dangling link (replaced, not followed) or not writable.
    exists = ::lstat(given.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  const bool mine = exists && st.st_uid == ::geteuid();

  const std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::string tmpl = (dir / (path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    // A directory we may not write: our own file there is rewritten in place.
    if (mine && (errno == EACCES || errno == EPERM)) return write_in_place(path, text, mode, how);
    return failed(ReplaceStep::Open, errno);
  }
  auto fail = [&](ReplaceStep step, Error e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Outcome(ReplaceFailure{step, std::move(e)});
  };
  // Root rewriting another user's file leaves it theirs; a secret always
  // belongs to whoever made it. On a file system without owners the file is
  // replaced all the same.
  if (exists && how == FileMode::KeepExisting && ::geteuid() == 0) {
    [[maybe_unused]] const int owned = ::fchown(fd, st.st_uid, st.st_gid);
  }
  if (exists && how == FileMode::KeepExisting) {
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
    const int err = errno;
    ::unlink(tmpl.c_str());
    // A file mounted over itself (as containers do) cannot be renamed over.
    if (mine && (err == EBUSY || err == EXDEV)) return write_in_place(path, text, mode, how);
    return failed(ReplaceStep::Rename, err);
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Outcome();
}

void remove_stale_temporaries(const std::filesystem::path& path, std::chrono::seconds age) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Temporaries are named after where a link points.
  const fs::path real = fs::weakly_canonical(path, ec);
  const fs::path& at = ec ? path : real;
  const std::string prefix = at.filename().string() + ".tmp-";
  const fs::path dir = at.parent_path().empty() ? fs::path(".") : at.parent_path();
  const auto cutoff = fs::file_time_type::clock::now() - age;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;  // mkostemp's six letters
    std::error_code e;
    if (!it->is_regular_file(e) || it->is_symlink(e)) continue;
    if (const auto t = it->last_write_time(e); !e && t < cutoff) fs::remove(it->path(), e);
  }
}

}  // namespace kavlo
