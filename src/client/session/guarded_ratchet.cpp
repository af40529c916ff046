/*
 * Each locked operation times the ratchet call on the guarded state, then reports its duration and
 * success to the metrics. The result is returned unchanged.
 */
#include "client/session/guarded_ratchet.hpp"

#include "client/stats/metrics_source.hpp"

namespace kavlo::session {

CoreResult<Bytes> GuardedRatchet::Locked::seal(std::span<const ByteView> plaintext, protocol::MessageType type) {
  const auto started = stats::MetricsSource::start();
  auto sealed = crypto::ratchet_encrypt_wire(state_, plaintext, type);
  stats::metrics().encryption_done(started, sealed.has_value());
  return sealed;
}

CoreResult<std::span<uint8_t>> GuardedRatchet::Locked::open(const protocol::RatchetEnvelope& env,
                                                             std::span<uint8_t> wire) {
  const auto started = stats::MetricsSource::start();
  // Decryption works in wire's own bytes, and the returned span points into it.
  auto plain = crypto::ratchet_decrypt_in_place(state_, env, wire);
  stats::metrics().decryption_done(started, plain.has_value());
  return plain;
}

}  // namespace kavlo::session
