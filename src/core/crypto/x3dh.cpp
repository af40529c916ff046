#include "core/crypto/x3dh.hpp"

#include <memory>

#include <openssl/bn.h>
#include <openssl/curve25519.h>

#include "core/crypto/kdf.hpp"

namespace kavlo::crypto {
namespace {

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

}  // namespace

CoreResult<X3dhOutput> x3dh_initiate(const IdentityKeyPair& identity, const X25519KeyPair& ephemeral,
                                     const X3DHPublicBundle& bundle) {
  // The identity scalar is the Ed25519 seed itself; x25519() clamps a copy.
  const SecretKey& id_scalar = identity.signing_key();
  Secret<128> ikm;
  size_t len = 0;
  auto put = [&](const SecretKey& dh) {
    std::copy(dh.array().begin(), dh.array().end(), ikm.data() + len);
    len += 32;
  };
  put(x25519(id_scalar, bundle.signed_prekey));               // DH1
  put(x25519(ephemeral.secret, bundle.identity_x25519_key));  // DH2
  put(x25519(ephemeral.secret, bundle.signed_prekey));        // DH3
  if (bundle.one_time_prekey) put(x25519(ephemeral.secret, *bundle.one_time_prekey));  // DH4

  X3dhOutput out;
  auto sk = hkdf_sha256({}, ikm.view().first(len), as_bytes(kX3dhInfo), 32);
  out.shared_secret = SecretKey(sk.view());
  out.used_one_time_prekey = bundle.one_time_prekey;
  out.ephemeral_public = ephemeral.public_key;
  out.identity_ed25519_public = identity.verifying_key();
  out.identity_x25519_public = identity_public_x25519(identity);
  return out;
}

bool ed25519_point_valid(const PublicKey& key) {
  // x^2 = (y^2 - 1) / (d y^2 + 1) mod p must have a root; x = 0 with the sign
  // bit set is not a valid encoding.
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) return false;
  BN_CTX_start(ctx.get());
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* d = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* y2 = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  BIGNUM* t = BN_CTX_get(ctx.get());
  BIGNUM* e = BN_CTX_get(ctx.get());
  bool valid = false;
  PublicKey ybytes = key;
  bool sign = (ybytes[31] & 0x80) != 0;
  ybytes[31] &= 0x7F;
  bool ok = e != nullptr &&
            BN_set_word(p, 1) && BN_lshift(p, p, 255) && BN_sub_word(p, 19) &&  // p = 2^255 - 19
            BN_le2bn(ybytes.data(), ybytes.size(), y) != nullptr;
  if (ok && BN_cmp(y, p) < 0) {
    ok = BN_set_word(t, 121666) && BN_mod_inverse(t, t, p, ctx.get()) != nullptr &&  // d = -121665/121666
         BN_set_word(d, 121665) && BN_mod_mul(d, d, t, p, ctx.get()) && BN_sub(d, p, d) &&
         BN_mod_sqr(y2, y, p, ctx.get()) && BN_copy(u, y2) && BN_sub_word(u, 1) &&  // u = y^2 - 1 (y2 >= 0)
         BN_mod_mul(v, d, y2, p, ctx.get()) && BN_add_word(v, 1) &&                // v = d y^2 + 1
         BN_nnmod(u, u, p, ctx.get()) && BN_nnmod(v, v, p, ctx.get());
    if (ok && BN_is_zero(u)) {
      valid = !sign;
    } else if (ok && !BN_is_zero(v) && BN_mod_inverse(t, v, p, ctx.get()) != nullptr &&
               BN_mod_mul(t, u, t, p, ctx.get()) && BN_copy(e, p) && BN_sub_word(e, 1) &&
               BN_rshift1(e, e) && BN_mod_exp(t, t, e, p, ctx.get())) {
      valid = BN_is_one(t);  // Euler's criterion: a square iff t^((p-1)/2) = 1
    }
  }
  BN_CTX_end(ctx.get());
  return valid;
}

Expected<void, PrekeyCheckError> verify_prekey_signature(const PublicKey& identity_key,
                                                         const PublicKey& signed_prekey,
                                                         const Signature& signature) {
  if (!ed25519_point_valid(identity_key)) {
    return PrekeyCheckError{PrekeyCheckError::Kind::InvalidIdentityKey, "not a point on the Ed25519 curve"};
  }
  if (ED25519_verify(signed_prekey.data(), signed_prekey.size(), signature.data(), identity_key.data()) != 1) {
    return PrekeyCheckError{PrekeyCheckError::Kind::InvalidSignature, "Ed25519 signature verification failed"};
  }
  return {};
}

}  // namespace kavlo::crypto
