#pragma once
// GuardedRatchet: a connection's Double Ratchet behind its one guard, with
// each encryption and decryption counted in the statistics.

#include <mutex>
#include <span>

#include "core/bytes.hpp"
#include "core/crypto/ratchet.hpp"
#include "core/error.hpp"
#include "core/protocol/ratchet_message.hpp"

namespace kavlo::session {

class GuardedRatchet {
 public:
  // Locked is the ratchet while the guard is held: what a caller does with it
  // (sealing, then queueing the message) happens in message-number order.
  class Locked {
   public:
    CoreResult<Bytes> seal(std::span<const ByteView> plaintext, protocol::MessageType type);
    // open decrypts the message read as `env` from `wire` where it lies.
    CoreResult<std::span<uint8_t>> open(const protocol::RatchetEnvelope& env, std::span<uint8_t> wire);

   private:
    friend class GuardedRatchet;
    explicit Locked(crypto::RatchetState& state) : state_(state) {}
    crypto::RatchetState& state_;
  };

  explicit GuardedRatchet(crypto::RatchetState state) : state_(std::move(state)) {}

  // with runs `f(Locked&)` under the guard. The guard is a plain mutex:
  // nothing done under it may wait.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard g(mu_);
    Locked locked(state_);
    return f(locked);
  }

  CoreResult<Bytes> seal(std::span<const ByteView> plaintext, protocol::MessageType type) {
    return with([&](Locked& l) { return l.seal(plaintext, type); });
  }
  CoreResult<std::span<uint8_t>> open(const protocol::RatchetEnvelope& env, std::span<uint8_t> wire) {
    return with([&](Locked& l) { return l.open(env, wire); });
  }

 private:
  std::mutex mu_;
  crypto::RatchetState state_;
};

}  // namespace kavlo::session
