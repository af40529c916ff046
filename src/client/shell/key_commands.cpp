#include "client/shell/key_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/crypto/keys.hpp"
#include "core/log.hpp"

namespace kavlo::shell {
Result<void> generate_identity_file(const std::string& output) {
  // The key pair and its file text wipe themselves on every way out.
  const crypto::IdentityKeyPair identity = crypto::generate_identity();
  const SecretBytes text = crypto::identity_key_file_text(identity);
  // A private file renamed into place, so the old key stays whole until then;
  // a device or a pipe is written through.
  auto replaced = replace_file_atomically(output, as_chars(text.view()), 0600, FileMode::Exactly);
  if (!replaced) return std::move(replaced).error().error;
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
  if (::stat(key.c_str(), &key_st) == 0 && ::stat(output.c_str(), &out_st) == 0 &&
      key_st.st_dev == out_st.st_dev && key_st.st_ino == out_st.st_ino) {
    return make_error("Refusing to overwrite the identity key file {} with its public key", output);
  }

  int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::from_errno(errno);
  auto written = write_all(fd, as_bytes(*public_text));
  if (::close(fd) != 0 && written) written = Error::from_errno(errno);
  if (!written) return written;
  LOG_INFO("kavlo", "Extracted public key to: {}", output);
  return {};
}

}  // namespace kavlo::shell
