// The buffered generator hands every byte out once: no draw repeats another,
// within a thread across refills of its buffer or between threads.

#include "core/random_bytes.hpp"

#include <sys/wait.h>
#include <unistd.h>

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

// A forked child's next bytes are not its parent's next bytes, though both
// inherited the same buffer.
TEST(RandomBytes, AForkedChildDrawsOtherBytes) {
  Draw first;
  random_bytes(first);  // the buffer now holds bytes both would see
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Draw d;
    random_bytes(d);
    ssize_t w = ::write(fds[1], d.data(), d.size());
    ::_exit(w == static_cast<ssize_t>(d.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  Draw theirs{}, ours;
  random_bytes(ours);
  EXPECT_EQ(::read(fds[0], theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(theirs, ours);
}

}  // namespace
}  // namespace kavlo
