/*
 * Adapts random_bytes to RandomSource; system_random hands out one function-local static
 * SystemRandom, created on the first call.
 */
#include "core/crypto/random.hpp"

#include "core/random_bytes.hpp"

namespace kavlo::crypto {
namespace {

class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<uint8_t> out) override { random_bytes(out); }
};

}  // namespace

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

}  // namespace kavlo::crypto
