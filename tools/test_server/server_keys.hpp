#pragma once
// The test server's X3DH keys and the prekey bundle file it publishes,
// kept in its state directory across restarts.

#include <filesystem>

#include "core/crypto/x3dh_responder.hpp"
#include "core/error.hpp"

namespace kavlo::test_server {

// load_or_create_keys reads server_keys (mode 0600) from `dir`, or makes new
// keys (with a one-time prekey) and writes them with bundle.json beside them.
Result<crypto::X3dhResponderKeys> load_or_create_keys(const std::filesystem::path& dir);

// bundle_json is the bundle file's text for `bundle`.
std::string bundle_json(const crypto::X3DHPublicBundle& bundle);

inline std::filesystem::path bundle_path(const std::filesystem::path& dir) { return dir / "bundle.json"; }

}  // namespace kavlo::test_server
