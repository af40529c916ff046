/*
 * Runs the responder's side of the session that the client's ratchet talks to. init pairs its
 * chains crosswise with the client's, encrypt and encrypt_wire advance the sending chain, and step
 * replaces the sending chain with a DH ratchet step only when asked. decrypt_with works out every
 * receiving change on local copies and commits them only after the message authenticates. The flag
 * awaiting_client_key_ ties step and decrypt together: a step sets it, a new client key is
 * accepted only while it is set, and that key clears it.
 */
#include "core/crypto/ratchet_responder.hpp"

#include <fmt/format.h>

#include "core/crypto/aead.hpp"
#include "core/crypto/kdf.hpp"

namespace kavlo::crypto {

RatchetResponder RatchetResponder::init(const SecretKey& shared_secret, RandomSource& rng) {
  RatchetResponder r;
  r.rng_ = &rng;
  r.dh_self_ = generate_x25519_pair(rng);
  InitChains chains = kdf_init(shared_secret);
  // Crosswise: this side's sending chain is the chain kdf_init gives the client for receiving, and
  // the reverse.
  r.chain_send_ = chains.recv;  // the client's receiving half
  r.chain_recv_ = chains.send;
  r.root_ = shared_secret;
  return r;
}

CoreResult<RatchetMessage> RatchetResponder::encrypt(ByteView plaintext, uint8_t msg_type) {
  ChainStep ck = kdf_ck(chain_send_);
  RatchetMessage m;
  m.nonce = random_nonce(*rng_);
  auto sealed = aead_encrypt(ck.message_key, m.nonce, ByteView(&msg_type, 1), plaintext);
  if (!sealed) return CoreError::encryption_failed(sealed.error().display());
  m.ciphertext = std::move(*sealed);
  m.header.dh = dh_self_.public_key;
  m.header.n = send_count_;
  m.header.pn = prev_send_count_;
  m.header.msg_type = msg_type;
  chain_send_ = ck.next_chain;
  ++send_count_;
  // sent_in_chain_ counts frames under the current sending key; step refuses to run while it is
  // zero.
  ++sent_in_chain_;
  return m;
}

CoreResult<Bytes> RatchetResponder::encrypt_wire(std::span<const ByteView> plaintext, uint8_t msg_type) {
  ChainStep ck = kdf_ck(chain_send_);
  const Nonce nonce = random_nonce(*rng_);
  RatchetHeader h;
  h.dh = dh_self_.public_key;
  h.n = send_count_;
  h.pn = prev_send_count_;
  h.msg_type = msg_type;
  auto out = seal_ratchet_envelope(ck.message_key, h, nonce, plaintext);
  // On a sealing failure, the chain and the counts stay unchanged.
  if (!out) return out;
  chain_send_ = ck.next_chain;
  ++send_count_;
  ++sent_in_chain_;
  return out;
}

bool RatchetResponder::can_step() const { return dh_remote_ && !awaiting_client_key_ && sent_in_chain_ > 0; }

CoreResult<void> RatchetResponder::step() {
  if (!dh_remote_) return CoreError::ratchet("No ratchet key from the client yet");
  if (awaiting_client_key_) return CoreError::ratchet("The client has not answered the previous step");
  if (sent_in_chain_ == 0) return CoreError::ratchet("No frame sent under the current ratchet key");
  // Uses the key before the current one, or the current one at the first step. The first step uses
  // K0 and makes K1, the second uses K0 again and makes K2, and the third uses K1.
  const X25519KeyPair& first = dh_self_prev_ ? *dh_self_prev_ : dh_self_;
  RootStep r = kdf_rk(root_, x25519(first.secret, *dh_remote_));
  root_ = r.root;
  chain_send_ = r.chain;
  dh_self_prev_ = dh_self_;
  dh_self_ = generate_x25519_pair(*rng_);
  // send_count_ is not reset; later headers carry its value at the step as pn.
  prev_send_count_ = send_count_;
  sent_in_chain_ = 0;
  awaiting_client_key_ = true;
  return {};
}

template <class Open>
CoreResult<void> RatchetResponder::decrypt_with(const RatchetHeader& h, size_t ciphertext_size, Open open) {
  if (ciphertext_size > kMaxRatchetCiphertext) {
    return CoreError::decryption_failed(
        fmt::format("Message too large: {} bytes (max {})", ciphertext_size, kMaxRatchetCiphertext));
  }
  if (const SecretKey* key = skipped_.find(h.dh, h.n)) {
    auto plain = open(*key);
    if (plain) skipped_.erase(h.dh, h.n);
    return plain;
  }

  // Work on copies of the receiving side; commit after the tag checks out.
  std::optional<PublicKey> remote = dh_remote_;
  SecretKey chain = chain_recv_;
  SecretKey root = root_;
  uint32_t count = recv_count_;
  bool new_client_key = false;
  std::optional<SkipRun> runs[2];
  size_t run_count = 0;
  // The 64-bit sum keeps count + kMaxSkip from wrapping. From count 5, an until of 1005 records
  // 1000 skipped positions, and 1006 is refused. Each call stores one run starting at the current
  // chain, so the two slots cover the pn skip and the n skip.
  auto skip = [&](uint32_t until) -> std::optional<CoreError> {
    if (uint64_t{count} + kMaxSkip < until) return CoreError::decryption_failed("Too many skipped messages");
    if (count >= until) return std::nullopt;
    runs[run_count++] = SkipRun{remote, count, until, chain};
    for (; count < until; ++count) chain = kdf_ck(chain).next_chain;
    return std::nullopt;
  };

  if (h.dh && !remote) {
    remote = h.dh;  // the client's first key: no DH step
  } else if (h.dh && *h.dh != *remote) {
    // X25519 ignores the top bit, so a key differing only there would give the
    // same chain yet not match the client's later frames: refuse it.
    if (!awaiting_client_key_ || ((*h.dh)[31] & 0x80)) return CoreError::decryption_failed("Unexpected ratchet key");
    // The old chain is skipped up to pn first, so frames still in flight on it can later be opened
    // from the store.
    if (auto e = skip(h.pn)) return std::move(*e);
    RootStep r = kdf_rk(root, x25519(dh_self_.secret, *h.dh));
    root = r.root;
    chain = r.chain;
    count = 0;
    remote = h.dh;
    new_client_key = true;
  }
  // Tested after any DH step, against the new chain's count of 0.
  if (h.n < count) {
    return CoreError::decryption_failed(fmt::format("Message too old: target={}, current={}", h.n, count));
  }
  if (auto e = skip(h.n)) return std::move(*e);

  ChainStep ck = kdf_ck(chain);
  auto plain = open(ck.message_key);
  if (!plain) return CoreError::decryption_failed(plain.error().display());

  // Commit: nothing above touched the members, so any earlier return leaves the responder as it
  // was.
  for (size_t i = 0; i < run_count; ++i) skipped_.insert_run(*runs[i]);
  dh_remote_ = remote;
  root_ = root;
  chain_recv_ = ck.next_chain;
  recv_count_ = h.n + 1;
  // Clearing the flag lets step run again once a frame has been sent.
  if (new_client_key) awaiting_client_key_ = false;
  return {};
}

CoreResult<Bytes> RatchetResponder::decrypt(const RatchetMessage& m) {
  const ByteView ad(&m.header.msg_type, 1);
  Bytes out;
  auto r = decrypt_with(m.header, m.ciphertext.size(), [&](const SecretKey& key) -> CoreResult<void> {
    auto plain = aead_decrypt(key, m.nonce, ad, m.ciphertext);
    if (!plain) return std::move(plain).error();
    out = std::move(*plain);
    return {};
  });
  if (!r) return std::move(r).error();
  return out;
}

CoreResult<std::span<uint8_t>> RatchetResponder::decrypt_in_place(const protocol::RatchetEnvelope& env,
                                                                   std::span<uint8_t> wire) {
  // Written as a subtraction so that offset + size cannot overflow.
  if (env.ciphertext_offset > wire.size() || env.ciphertext_size > wire.size() - env.ciphertext_offset)
    return CoreError::decryption_failed("ciphertext outside the message");
  const ByteView ad(&env.header.msg_type, 1);
  const std::span<uint8_t> body = wire.subspan(env.ciphertext_offset, env.ciphertext_size);
  auto r = decrypt_with(env.header, body.size(),
                        [&](const SecretKey& key) { return aead_open_in_place(key, env.nonce, ad, body); });
  if (!r) return std::move(r).error();
  return body.first(body.size() - kAeadTagSize);
}

// rng_ is left out of the comparison.
bool RatchetResponder::operator==(const RatchetResponder& o) const {
  auto same_pair = [](const X25519KeyPair& a, const X25519KeyPair& b) {
    return a.secret == b.secret && a.public_key == b.public_key;
  };
  bool prev_same = dh_self_prev_.has_value() == o.dh_self_prev_.has_value() &&
                   (!dh_self_prev_ || same_pair(*dh_self_prev_, *o.dh_self_prev_));
  return root_ == o.root_ && chain_send_ == o.chain_send_ && chain_recv_ == o.chain_recv_ &&
         same_pair(dh_self_, o.dh_self_) && prev_same && dh_remote_ == o.dh_remote_ &&
         send_count_ == o.send_count_ && prev_send_count_ == o.prev_send_count_ &&
         sent_in_chain_ == o.sent_in_chain_ && recv_count_ == o.recv_count_ &&
         awaiting_client_key_ == o.awaiting_client_key_ && skipped_ == o.skipped_;
}

}  // namespace kavlo::crypto
