#include "core/crypto/kdf.hpp"

#include <cstdio>
#include <cstdlib>

#include <openssl/digest.h>
#include <openssl/hkdf.h>
#include <openssl/hmac.h>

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
  // One keyed context for both MACs: the second Init reuses the key's pads.
  ChainStep step;
  HMAC_CTX ctx;
  HMAC_CTX_init(&ctx);
  const uint8_t one = 0x01, two = 0x02;
  unsigned int len = 0;
  HMAC_Init_ex(&ctx, chain_key.data(), chain_key.size(), EVP_sha256(), nullptr);
  HMAC_Update(&ctx, &one, 1);
  HMAC_Final(&ctx, step.message_key.data(), &len);
  HMAC_Init_ex(&ctx, nullptr, 0, nullptr, nullptr);
  HMAC_Update(&ctx, &two, 1);
  HMAC_Final(&ctx, step.next_chain.data(), &len);
  HMAC_CTX_cleanse(&ctx);  // wipes the keyed state
  return step;
}

}  // namespace kavlo::crypto
