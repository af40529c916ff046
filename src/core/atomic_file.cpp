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

namespace {

using Outcome = Expected<void, ReplaceFailure>;

Outcome failed(ReplaceStep step, int err) { return Outcome(ReplaceFailure{step, Error::from_errno(err)}); }

// through_links follows symbolic links from `path` as opening it would: the
// new content goes where they point, and the links stay.
std::filesystem::path through_links(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec)) || ec) return path;
    auto to = std::filesystem::read_symlink(path, ec);
    if (ec) return path;
    path = to.is_absolute() ? to : path.parent_path() / to;
  }
  return path;  // a loop: the system reports it below
}

// write_in_place writes `text` through what is at `path` (`st`), for what a
// new file renamed over it cannot stand for: a device or a pipe, a file with
// other names or another owner, one in a directory we may not write.
Outcome write_in_place(const std::filesystem::path& path, std::string_view text, mode_t mode, FileMode how,
                       const struct stat& st) {
  const bool regular = S_ISREG(st.st_mode);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (regular ? 0 : O_TRUNC));
  if (fd < 0) return failed(ReplaceStep::Open, errno);
  auto fail = [&](ReplaceStep step, int err) {
    ::close(fd);
    return failed(step, err);
  };
  if (regular) {
    // Made private before anything of it is cut: a secret never lands in a
    // file others may read.
    if (how == FileMode::Exactly && ::fchmod(fd, mode) != 0) return fail(ReplaceStep::Open, errno);
    if (::ftruncate(fd, 0) != 0) return fail(ReplaceStep::Write, errno);
  }
  if (auto w = write_all(fd, as_bytes(text)); !w) {
    ::close(fd);
    return Outcome(ReplaceFailure{ReplaceStep::Write, std::move(w).error()});
  }
  while (regular && ::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return fail(ReplaceStep::Sync, errno);
  }
  if (::close(fd) != 0 && errno != EINTR) return failed(ReplaceStep::Write, errno);
  return Outcome();
}

}  // namespace

Expected<void, ReplaceFailure> replace_file_atomically(const std::filesystem::path& given, std::string_view text,
                                                       mode_t mode, FileMode how) {
  const std::filesystem::path path = through_links(given);
  struct stat st{};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return failed(ReplaceStep::Open, errno);
  if (exists && S_ISDIR(st.st_mode)) return failed(ReplaceStep::Open, EISDIR);
  if (exists && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) return write_in_place(path, text, mode, how, st);

  const std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::string tmpl = (dir / (path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    if (exists && (errno == EACCES || errno == EPERM)) return write_in_place(path, text, mode, how, st);
    return failed(ReplaceStep::Open, errno);
  }
  auto fail = [&](ReplaceStep step, Error e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Outcome(ReplaceFailure{step, std::move(e)});
  };
  // The replacement keeps the old file's owner; where it cannot, the old
  // file is written in place instead.
  if (exists && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return write_in_place(path, text, mode, how, st);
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

void remove_stale_temporaries(const std::filesystem::path& path, std::chrono::seconds age) {
  namespace fs = std::filesystem;
  const std::string prefix = path.filename().string() + ".tmp-";
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const auto cutoff = fs::file_time_type::clock::now() - age;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;  // mkostemp's six letters
    std::error_code e;
    if (!it->is_regular_file(e) || it->is_symlink(e)) continue;
    if (const auto t = it->last_write_time(e); !e && t < cutoff) fs::remove(it->path(), e);
  }
}

}  // namespace kavlo
