#pragma once
// TlsFingerprint: which browser's TLS ClientHello the connection imitates.

#include <cstdint>
#include <string_view>

namespace kavlo::transport {

enum class TlsFingerprint : uint8_t { Chrome, Firefox, Safari, None };

// to_string gives the name as files write it: "Chrome", "Firefox", "Safari", "None".
std::string_view to_string(TlsFingerprint f);

}  // namespace kavlo::transport
