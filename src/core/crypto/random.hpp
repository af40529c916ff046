#pragma once
// RandomSource: where keys and nonces come from. Production code uses the
// system source; tests pass a scripted one to get exact, repeatable bytes.

#include <cstdint>
#include <span>

namespace kavlo::crypto {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // fill writes random bytes over all of `out`; it never fails (a broken
  // system source stops the process).
  virtual void fill(std::span<uint8_t> out) = 0;
};

// system_random is BoringSSL's generator, seeded from the operating system
// (getrandom), through random_bytes; it is thread-safe and aborts if the
// kernel source fails.
RandomSource& system_random();

}  // namespace kavlo::crypto
