#include "core/crypto/kdf.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/digest.h>
#include <openssl/hkdf.h>
#include <openssl/sha.h>

namespace kavlo::crypto {
namespace {

void hkdf_into(uint8_t* out, size_t length, ByteView salt, ByteView ikm, std::string_view info) {
  if (length > kHkdfMaxLength ||
      HKDF(out, length, EVP_sha256(), ikm.data(), ikm.size(), salt.data(), salt.size(),
           reinterpret_cast<const uint8_t*>(info.data()), info.size()) != 1) {
    std::fputs("HKDF expand failed\n", stderr);
    std::abort();
  }
}

// split64 copies the two halves of a 64-byte output into their own keys.
template <class T>
T split64(const Secret<64>& okm) {
  return T{SecretKey(okm.view().first(32)), SecretKey(okm.view().last(32))};
}


}  // namespace

SecretBytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, size_t length) {
  SecretBytes out(Bytes(length <= kHkdfMaxLength ? length : 0));
  hkdf_into(out.bytes().data(), length, salt, ikm, as_chars(info));
  return out;
}

InitChains kdf_init(const SecretKey& shared_secret) {
  Secret<64> okm;
  hkdf_into(okm.data(), okm.size(), {}, shared_secret.view(), kRatchetInitInfo);
  return split64<InitChains>(okm);
}

RootStep kdf_rk(const SecretKey& root_key, const SecretKey& dh_output) {
  Secret<64> okm;
  hkdf_into(okm.data(), okm.size(), root_key.view(), dh_output.view(), kRatchetRootInfo);
  return split64<RootStep>(okm);
}

ChainStep kdf_ck(const SecretKey& chain_key) {
  // HMAC-SHA256 over two digest states keyed once, the key's pads hashed
  // once for both MACs: the library's HMAC context allocates three digest
  // states per key, and this runs for every message.
  static_assert(SecretKey::size() <= SHA256_CBLOCK);
  ChainStep step;
  uint8_t pad[SHA256_CBLOCK];
  SHA256_CTX inner, outer;
  const auto keyed = [&](SHA256_CTX& ctx, uint8_t fill) {
    std::memset(pad, fill, sizeof pad);
    for (size_t i = 0; i < chain_key.size(); ++i) pad[i] ^= chain_key.data()[i];
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, pad, sizeof pad);
  };
  keyed(inner, 0x36);
  keyed(outer, 0x5c);
  uint8_t inner_hash[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  const auto mac = [&](uint8_t label, uint8_t* out) {
    ctx = inner;
    SHA256_Update(&ctx, &label, 1);
    SHA256_Final(inner_hash, &ctx);
    ctx = outer;
    SHA256_Update(&ctx, inner_hash, sizeof inner_hash);
    SHA256_Final(out, &ctx);
  };
  mac(0x01, step.message_key.data());
  mac(0x02, step.next_chain.data());
  // The pads and states hold the key.
  secure_wipe(pad, sizeof pad);
  secure_wipe(&inner, sizeof inner);
  secure_wipe(&outer, sizeof outer);
  secure_wipe(&ctx, sizeof ctx);
  secure_wipe(inner_hash, sizeof inner_hash);
  return step;
}

}  // namespace kavlo::crypto
