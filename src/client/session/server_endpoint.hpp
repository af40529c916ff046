#pragma once
// ServerEndpoint and Credentials: the one server recipe and the one set of
// keys a run mode loads at start-up and hands to every connection it makes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/config/config.hpp"
#include "client/config/routing_sections.hpp"
#include "core/crypto/keys.hpp"
#include "core/crypto/x3dh.hpp"

namespace kavlo::session {

struct ServerEndpoint {
  std::string host;
  uint16_t port = 443;
  std::string path;  // the WebSocket path of the server URL
  std::optional<std::string> sni_hostname;
  transport::TlsFingerprint tls_fingerprint = transport::TlsFingerprint::Chrome;
  config::ServerIdentityConfig server_identity;
};

// Credentials are shared read-only; a session that needs its own copy of
// the identity key makes one.
struct Credentials {
  std::shared_ptr<const crypto::IdentityKeyPair> identity_key;
  std::shared_ptr<const crypto::X3DHPublicBundle> prekey_bundle;
};

}  // namespace kavlo::session
