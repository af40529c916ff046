// The buffered generator hands every byte out once: no draw repeats another,
// within a thread across refills of its buffer or between threads.

#include "core/random_bytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace kavlo {
namespace {

using Draw = std::array<uint8_t, 16>;

std::vector<Draw> draws(size_t n) {
  std::vector<Draw> out(n);
  for (auto& d : out) random_bytes(d);
  return out;
}

TEST(RandomBytes, NoDrawRepeatsAnother) {
  std::vector<Draw> here = draws(2000);  // several buffers' worth
  std::vector<Draw> there;
  std::thread t([&] { there = draws(2000); });
  t.join();
  std::set<Draw> seen(here.begin(), here.end());
  seen.insert(there.begin(), there.end());
  EXPECT_EQ(seen.size(), 4000u);
  // Odd sizes, an empty one and one past the buffer's direct limit.
  std::vector<uint8_t> big(1000), odd(7);
  random_bytes(odd);
  random_bytes(std::span<uint8_t>());
  random_bytes(big);
  EXPECT_NE(std::set<uint8_t>(big.begin(), big.end()).size(), 1u);
}

}  // namespace
}  // namespace kavlo
