#pragma once
// ScriptedRandom hands out queued byte strings, one per request, so a test can
// fix every key and nonce the code under test draws.

#include <gtest/gtest.h>

#include <deque>

#include "core/bytes.hpp"
#include "core/crypto/random.hpp"

namespace kavlo::test {

class ScriptedRandom final : public crypto::RandomSource {
 public:
  void push(ByteView b) { queue_.emplace_back(b.begin(), b.end()); }
  size_t pending() const { return queue_.size(); }

  void fill(std::span<uint8_t> out) override {
    if (queue_.empty()) {
      ADD_FAILURE() << "unexpected request for " << out.size() << " random bytes";
      std::fill(out.begin(), out.end(), 0);
      return;
    }
    EXPECT_EQ(queue_.front().size(), out.size()) << "random request of unexpected size";
    std::copy_n(queue_.front().begin(), std::min(out.size(), queue_.front().size()), out.begin());
    queue_.pop_front();
  }

 private:
  std::deque<Bytes> queue_;
};

}  // namespace kavlo::test
