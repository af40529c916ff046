/*
 * Reads a whole file into memory through raw POSIX calls, refusing it with EFBIG once it passes
 * kMaxTextFile and, after reading, refusing content that check_utf8 rejects.
 */
#include "core/text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/utf8.hpp"

namespace kavlo {

Result<std::string> read_text_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno);
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read cut short by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error::from_errno(err);
    }
    if (n == 0) break;
    // Checked before appending, so the string never grows past the limit; a file of exactly
    // kMaxTextFile bytes still passes.
    if (out.size() + static_cast<size_t>(n) > kMaxTextFile) {
      ::close(fd);
      return Error::from_errno(EFBIG);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!valid_utf8(out)) return Error("stream did not contain valid UTF-8");
  return out;
}

}  // namespace kavlo
