#pragma once
// `keygen` and `pubkey`: write a new identity key file, or the public key
// file that the server's operator needs.

#include <string>

#include "core/error.hpp"

namespace kavlo::shell {

// generate_identity_file writes a new identity to `output` without ever
// leaving a partial file there: a private temporary file beside it is synced
// and renamed over it, so the result has mode 0600 whatever was there before.
Result<void> generate_identity_file(const std::string& output);

// extract_public_key writes the public key file for the identity in `key`.
Result<void> extract_public_key(const std::string& key, const std::string& output);

}  // namespace kavlo::shell
