// The identity key file reader and the public key file builder on arbitrary
// bytes. A file that reads is written again by the writer and reads back to
// the same identity; the public key file holds the header and line 2.
// Text that is not UTF-8 is fed too: the loader refuses it, and so must the
// parser without reading past a cut sequence.
#include <cstdlib>

#include "core/base64.hpp"
#include "core/crypto/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavlo;
  using namespace kavlo::crypto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto id = parse_identity_key_file(text)) {
    const SecretBytes written = identity_key_file_text(*id);
    auto back = parse_identity_key_file(as_chars(written.view()));
    if (!back || back->signing_key() != id->signing_key() || back->verifying_key() != id->verifying_key()) abort();
    auto pub = public_key_file_text(as_chars(written.view()));
    if (!pub || *pub != std::string(kPublicKeyFileHeader) + "\n" + base64_encode(id->verifying_key()) + "\n") abort();
  } else if (id.error().kind() != CoreError::Kind::InvalidKey) {
    abort();
  }

  auto pub = public_key_file_text(text);
  if (!pub) return 0;
  // Line 2 goes out exactly as split, even with a "\r" of its own at the end.
  const auto lines = split_key_file_lines(text);
  if (*pub != std::string(kPublicKeyFileHeader) + "\n" + std::string(lines.at(1)) + "\n") abort();
  return 0;
}
