// The prekey bundle file reader.

#include <algorithm>

#include "core/base64.hpp"
#include "core/crypto/x3dh.hpp"
#include "core/json/read.hpp"

namespace kavlo::crypto {
namespace {

// base64_key reads a JSON string holding exactly N bytes in standard base64.
template <size_t N>
json::ValueReader<std::array<uint8_t, N>> base64_key() {
  return [](json::Parser& p, std::array<uint8_t, N>& out) -> json::Status {
    auto text = p.read_string("a string");
    if (!text) return std::move(text).error();
    auto bytes = base64_decode(*text);
    if (!bytes) return p.error(bytes.error().message());
    if (bytes->size() != N) return p.error("Invalid byte array length");
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return {};
  };
}

const json::Record<X3DHPublicBundle>& bundle_record() {
  // Every key is required; one_time_prekey may be null but not left out.
  static const json::Record<X3DHPublicBundle> record(
      "struct X3DHPublicBundle",
      {
          json::field("identity_key", &X3DHPublicBundle::identity_key, base64_key<32>()),
          json::field("identity_x25519_key", &X3DHPublicBundle::identity_x25519_key, base64_key<32>()),
          json::field("signed_prekey", &X3DHPublicBundle::signed_prekey, base64_key<32>()),
          json::field("prekey_signature", &X3DHPublicBundle::prekey_signature, base64_key<64>()),
          json::field("one_time_prekey", &X3DHPublicBundle::one_time_prekey, json::optional(base64_key<32>())),
      });
  return record;
}

}  // namespace

Result<X3DHPublicBundle> X3DHPublicBundle::from_json(std::string_view text) {
  auto bundle = json::read(text, bundle_record());
  if (!bundle) return bundle.error().to_error();
  return std::move(*bundle);
}

}  // namespace kavlo::crypto
