#pragma once
// fake_bundle: a prekey bundle file the reader accepts; no handshake is ever made with it.

#include <string>

#include <fmt/format.h>

namespace kavlo::test {

inline std::string fake_bundle() {
  const std::string k32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const std::string k64 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
  return fmt::format(R"({{"identity_key":"{0}","identity_x25519_key":"{0}","signed_prekey":"{0}",)"
                     R"("prekey_signature":"{1}","one_time_prekey":null}})",
                     k32, k64);
}

}  // namespace kavlo::test
