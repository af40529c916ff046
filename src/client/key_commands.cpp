/*
 * Writes a newly generated identity key to its file and writes the public key taken from an
 * identity key file. The private key goes through replace_file_privately, so the target is either
 * the old file or the complete new one, never a half-written one. The public key is written in
 * place, but only after a check that the output is not the identity file itself.
 */
#include "client/key_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/crypto/keys.hpp"
#include "core/log.hpp"

namespace kavlo {
namespace {

// write may write only part of the data, so the loop advances past what was written. It retries on
// EINTR and returns any other errno.
Result<void> write_all(int fd, ByteView data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

// Writes `data` to a fresh 0600 file next to `target` and renames it into place.
Result<void> replace_file_privately(const std::string& target, ByteView data) {
  const std::filesystem::path path(target);
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // The temporary file sits in the target's directory so that rename stays within one filesystem;
  // for "keys/id.key" it is "keys/.id.key.tmp-XXXXXX".
  std::string temp = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno);
  auto fail = [&](int err) -> Result<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return Error::from_errno(err);
  };
  // The mode is set before any key byte is written.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  if (auto w = write_all(fd, data); !w) {
    ::close(fd);
    ::unlink(temp.c_str());
    return w;
  }
  // The data is flushed before the rename, so the name never points at an unwritten file.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return Error::from_errno(errno);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // errno is saved because unlink may change it.
    int err = errno;
    ::unlink(temp.c_str());
    return Error::from_errno(err);
  }
  // Make the rename itself durable; the key is in place either way.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

Result<void> generate_identity_file(const std::string& output) {
  // The key pair and its file text wipe themselves on every way out.
  const crypto::IdentityKeyPair identity = crypto::generate_identity();
  const SecretBytes text = crypto::identity_key_file_text(identity);
  if (auto r = replace_file_privately(output, text.view()); !r) return r;
  LOG_INFO("kavlo", "Generated identity key: {}", output);
  return {};
}

Result<void> extract_public_key(const std::string& key, const std::string& output) {
  auto text = crypto::read_key_file(key);
  if (!text) {
    if (text.error() == std::errc::illegal_byte_sequence) return Error("stream did not contain valid UTF-8");
    return Error::from_code(text.error());
  }
  auto public_text = crypto::public_key_file_text(as_chars(text->view()));
  if (!public_text) return std::move(public_text).error();

  // Truncating the output must never destroy the identity it was read from.
  struct stat key_st {}, out_st {};
  // Device and inode catch the same file under another name. If either stat fails, the check is
  // skipped.
  if (::stat(key.c_str(), &key_st) == 0 && ::stat(output.c_str(), &out_st) == 0 &&
      key_st.st_dev == out_st.st_dev && key_st.st_ino == out_st.st_ino) {
    return make_error("Refusing to overwrite the identity key file {} with its public key", output);
  }

  int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::from_errno(errno);
  auto written = write_all(fd, as_bytes(*public_text));
  // A close failure is reported only when the write succeeded, so the first error wins.
  if (::close(fd) != 0 && written) written = Error::from_errno(errno);
  if (!written) return written;
  LOG_INFO("kavlo", "Extracted public key to: {}", output);
  return {};
}

}  // namespace kavlo
