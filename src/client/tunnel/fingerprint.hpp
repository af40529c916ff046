#pragma once
// The configured TLS fingerprint choice, until the configuration library provides it.

namespace kavlo::tunnel {
enum class TlsFingerprint { Chrome, Firefox, Safari, None };
}  // namespace kavlo::tunnel
