#include "core/crypto/ratchet.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/crypto/aead.hpp"
#include "core/crypto/kdf.hpp"

namespace kavlo::crypto {
namespace {

// PendingStep is what a DH ratchet step replaces. It stands outside Pending:
// clang cannot construct a nested class with member initializers in place.
struct PendingStep {
  uint32_t prev_send_count = 0;
  SecretKey root;
  SecretKey chain_send;
  X25519KeyPair dh_self;
  std::optional<PublicKey> dh_remote_prev;
};

// Pending is the receiving side as a message would leave it, plus what must
// be stored or replaced once that message authenticates.
struct Pending {
  std::optional<PublicKey> dh_remote;
  uint32_t recv_count = 0;
  std::optional<SecretKey> chain_recv;
  std::optional<SkipRun> runs[2];  // up to pn in the old chain, then up to n
  size_t run_count = 0;
  std::optional<PendingStep> step;
};

// skip_message_keys on the pending values: the keys are not derived for the
// store yet, only the chain is advanced past them.
std::optional<CoreError> skip_message_keys(Pending& p, uint32_t until) {
  if (uint64_t{p.recv_count} + kMaxSkip < until) return CoreError::decryption_failed("Too many skipped messages");
  if (!p.chain_recv) return CoreError::decryption_failed("No receiving chain");
  if (p.recv_count >= until) return std::nullopt;
  auto& run = p.runs[p.run_count++].emplace();
  run.dh = p.dh_remote;
  run.from = p.recv_count;
  run.to = until;
  run.start_chain = *p.chain_recv;
  SecretKey chain = *p.chain_recv;
  for (uint32_t n = p.recv_count; n < until; ++n) chain = kdf_ck(chain).next_chain;
  p.chain_recv = chain;
  p.recv_count = until;
  return std::nullopt;
}

// dh_ratchet_step on the pending values, for the server's new key `r`.
void dh_ratchet_step(const RatchetState& s, Pending& p, const PublicKey& r) {
  auto& step = p.step.emplace();
  step.prev_send_count = s.send_count;
  // The first exchange uses the server key two before `r` (the one before it
  // at the first step), not `r` itself.
  const PublicKey& first = s.dh_remote_prev ? *s.dh_remote_prev : s.dh_remote ? *s.dh_remote : r;
  if (!s.dh_self) {
    std::fputs("Need DH pair for ratchet\n", stderr);
    std::abort();
  }
  RootStep recv = kdf_rk(s.root_key, x25519(s.dh_self->secret, first));
  p.chain_recv = recv.chain;
  p.recv_count = 0;
  step.dh_self = generate_x25519_pair(*s.rng);
  RootStep send = kdf_rk(recv.root, x25519(step.dh_self.secret, r));
  step.root = send.root;
  step.chain_send = send.chain;
  step.dh_remote_prev = s.dh_remote;
  p.dh_remote = r;
}

void wipe_key(std::optional<PublicKey>& k) {
  if (k) secure_wipe(k->data(), k->size());
  k.reset();
}

}  // namespace

RatchetState::~RatchetState() {
  skipped_keys.clear();
  wipe_key(dh_remote);
  wipe_key(dh_remote_prev);
  secure_wipe(&send_count, sizeof send_count);
  secure_wipe(&recv_count, sizeof recv_count);
  secure_wipe(&prev_send_count, sizeof prev_send_count);
  // root_key, chain keys and dh_self wipe themselves.
}

bool RatchetState::operator==(const RatchetState& o) const {
  auto same_pair = [](const std::optional<X25519KeyPair>& a, const std::optional<X25519KeyPair>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->secret == b->secret && a->public_key == b->public_key);
  };
  return skipped_keys == o.skipped_keys && root_key == o.root_key && send_count == o.send_count &&
         recv_count == o.recv_count && prev_send_count == o.prev_send_count && same_pair(dh_self, o.dh_self) &&
         dh_remote == o.dh_remote && dh_remote_prev == o.dh_remote_prev && chain_send == o.chain_send &&
         chain_recv == o.chain_recv;
}

RatchetState ratchet_init_initiator(const SecretKey& shared_secret, RandomSource& rng) {
  RatchetState s;
  s.rng = &rng;
  s.dh_self = generate_x25519_pair(rng);
  InitChains chains = kdf_init(shared_secret);
  s.chain_send = chains.send;
  s.chain_recv = chains.recv;
  s.root_key = shared_secret;
  return s;
}

CoreResult<RatchetMessage> ratchet_encrypt(RatchetState& s, ByteView plaintext, ByteView msg_type) {
  if (!s.chain_send) return CoreError::encryption_failed("No sending chain");
  ChainStep ck = kdf_ck(*s.chain_send);
  const uint8_t t = msg_type.empty() ? 0 : msg_type[0];
  RatchetMessage m;
  m.nonce = random_nonce(*s.rng);
  auto sealed = aead_encrypt(ck.message_key, m.nonce, ByteView(&t, 1), plaintext);
  if (!sealed) return CoreError::encryption_failed(sealed.error().display());
  m.ciphertext = std::move(*sealed);
  if (s.dh_self) m.header.dh = s.dh_self->public_key;
  m.header.n = s.send_count;
  m.header.pn = s.prev_send_count;
  m.header.msg_type = t;
  s.chain_send = ck.next_chain;
  s.send_count += 1;  // wraps at 2^32
  return m;
}

CoreResult<RatchetMessage> ratchet_encrypt(RatchetState& s, ByteView plaintext, MessageType type) {
  const uint8_t t = protocol::to_byte(type);
  return ratchet_encrypt(s, plaintext, ByteView(&t, 1));
}

CoreResult<Bytes> seal_ratchet_envelope(const SecretKey& message_key, const RatchetHeader& h,
                                        const protocol::RatchetNonce& nonce, std::span<const ByteView> plaintext) {
  size_t size = 0;
  for (ByteView part : plaintext) {
    if (sum_exceeds(size, part.size(), kAeadMaxPlaintext)) {
      size = kAeadMaxPlaintext;
      break;
    }
    size += part.size();
  }
  // The AEAD's own error on an oversize plaintext, wrapped as every AEAD failure is.
  if (size >= kAeadMaxPlaintext)
    return CoreError::encryption_failed(CoreError::encryption_failed("aead::Error").display());
  Bytes out;
  out.reserve(protocol::RatchetEnvelope::header_size(h) + size + kAeadTagSize);
  protocol::RatchetEnvelope::write_header(out, h, nonce, size + kAeadTagSize);
  const size_t at = out.size();
  for (ByteView part : plaintext) out.insert(out.end(), part.begin(), part.end());
  out.resize(at + size + kAeadTagSize);  // the tag's room
  auto sealed = aead_seal_in_place(message_key, nonce, ByteView(&h.msg_type, 1), std::span(out).subspan(at), size);
  if (!sealed) return CoreError::encryption_failed(sealed.error().display());
  return out;
}

CoreResult<Bytes> ratchet_encrypt_wire(RatchetState& s, std::span<const ByteView> plaintext, ByteView msg_type) {
  if (!s.chain_send) return CoreError::encryption_failed("No sending chain");
  ChainStep ck = kdf_ck(*s.chain_send);
  RatchetHeader h;
  const Nonce nonce = random_nonce(*s.rng);
  if (s.dh_self) h.dh = s.dh_self->public_key;
  h.n = s.send_count;
  h.pn = s.prev_send_count;
  h.msg_type = msg_type.empty() ? 0 : msg_type[0];
  auto out = seal_ratchet_envelope(ck.message_key, h, nonce, plaintext);
  if (!out) return out;
  s.chain_send = ck.next_chain;
  s.send_count += 1;  // wraps at 2^32
  return out;
}

CoreResult<Bytes> ratchet_encrypt_wire(RatchetState& s, std::span<const ByteView> plaintext, MessageType type) {
  const uint8_t t = protocol::to_byte(type);
  return ratchet_encrypt_wire(s, plaintext, ByteView(&t, 1));
}

namespace {

// decrypt_with runs the receiving rules for header `h`; `open` checks and
// decrypts the ciphertext under the key they arrive at (copying it out or in
// place). The state changes only once `open` succeeded.
template <class Open>
CoreResult<void> decrypt_with(RatchetState& s, const RatchetHeader& h, size_t ciphertext_size, Open open) {
  if (ciphertext_size > kMaxRatchetCiphertext) {
    return CoreError::decryption_failed(
        fmt::format("Message too large: {} bytes (max {})", ciphertext_size, kMaxRatchetCiphertext));
  }

  // A stored key is removed only once it has opened the message.
  if (!s.skipped_keys.empty()) {
    if (const SecretKey* key = s.skipped_keys.find(h.dh, h.n)) {
      auto plain = open(*key);
      if (plain) s.skipped_keys.erase(h.dh, h.n);
      return plain;
    }
  }

  const uint32_t n = h.n;
  const uint32_t n0 = s.recv_count;
  // Tested before any DH step, against the count of the current chain.
  if (n < n0) return CoreError::decryption_failed(fmt::format("Message too old: target={}, current={}", n, n0));

  Pending p;
  p.dh_remote = s.dh_remote;
  p.recv_count = s.recv_count;
  p.chain_recv = s.chain_recv;
  if (h.dh) {
    if (s.dh_remote && *s.dh_remote != *h.dh) {
      if (auto e = skip_message_keys(p, h.pn)) return std::move(*e);
      dh_ratchet_step(s, p, *h.dh);
    } else if (!s.dh_remote) {
      p.dh_remote = h.dh;  // the server's first key: taken without a DH step
    }
  }
  // Compared with the count on entry, even after a step reset it to 0.
  if (n > n0) {
    if (auto e = skip_message_keys(p, n)) return std::move(*e);
  }
  if (!p.chain_recv) return CoreError::decryption_failed("No receiving chain");

  ChainStep ck = kdf_ck(*p.chain_recv);
  auto plain = open(ck.message_key);
  if (!plain) return CoreError::decryption_failed(plain.error().display());

  // Authenticated: apply the changes. Runs go in in the order they were made
  // (old chain first), which fixes the eviction order.
  for (size_t i = 0; i < p.run_count; ++i) s.skipped_keys.insert_run(*p.runs[i]);
  if (p.step) {
    s.prev_send_count = p.step->prev_send_count;
    s.send_count = 0;
    s.root_key = p.step->root;
    s.chain_send = p.step->chain_send;
    s.dh_self = p.step->dh_self;  // overwrites the old secret in place
    s.dh_remote_prev = p.step->dh_remote_prev;
  }
  s.dh_remote = p.dh_remote;
  s.chain_recv = ck.next_chain;
  s.recv_count = n + 1;
  return {};
}

}  // namespace

CoreResult<Bytes> ratchet_decrypt(RatchetState& s, const RatchetMessage& m) {
  const ByteView ad(&m.header.msg_type, 1);
  Bytes out;
  auto r = decrypt_with(s, m.header, m.ciphertext.size(), [&](const SecretKey& key) -> CoreResult<void> {
    auto plain = aead_decrypt(key, m.nonce, ad, m.ciphertext);
    if (!plain) return std::move(plain).error();
    out = std::move(*plain);
    return {};
  });
  if (!r) return std::move(r).error();
  return out;
}

CoreResult<std::span<uint8_t>> ratchet_decrypt_in_place(RatchetState& s, const protocol::RatchetEnvelope& env,
                                                         std::span<uint8_t> wire) {
  if (env.ciphertext_offset > wire.size() || env.ciphertext_size > wire.size() - env.ciphertext_offset)
    return CoreError::decryption_failed("ciphertext outside the message");
  const ByteView ad(&env.header.msg_type, 1);
  const std::span<uint8_t> body = wire.subspan(env.ciphertext_offset, env.ciphertext_size);
  auto r = decrypt_with(s, env.header, body.size(), [&](const SecretKey& key) {
    return aead_open_in_place(key, env.nonce, ad, body);
  });
  if (!r) return std::move(r).error();
  return body.first(body.size() - kAeadTagSize);
}
}  // namespace kavlo::crypto
