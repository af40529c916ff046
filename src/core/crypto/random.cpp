#include "core/crypto/random.hpp"

#include <openssl/rand.h>

namespace kavlo::crypto {
namespace {

class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<uint8_t> out) override { RAND_bytes(out.data(), out.size()); }
};

}  // namespace

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

}  // namespace kavlo::crypto
