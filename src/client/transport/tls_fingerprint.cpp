/*
 * Gives each TlsFingerprint value its written name.
 */
#include "client/transport/tls_fingerprint.hpp"

namespace kavlo::transport {

std::string_view to_string(TlsFingerprint f) {
  switch (f) {
    case TlsFingerprint::Chrome: return "Chrome";
    case TlsFingerprint::Firefox: return "Firefox";
    case TlsFingerprint::Safari: return "Safari";
    case TlsFingerprint::None: return "None";
  }
  // A value outside the four enumerators, reachable through a cast, gets the Chrome name.
  return "Chrome";
}

}  // namespace kavlo::transport
