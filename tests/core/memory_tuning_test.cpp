#include "core/memory_tuning.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "support/child_process.hpp"

namespace kavlo {
namespace {

// Each case: the CPU seconds each 10-second period used, and whether freed
// memory goes back at the end of each.
TEST(QuietPeriods, GiveBackOnceAtTheFirstQuietPeriodAfterABusyOne) {
  const struct {
    const char* what;
    std::vector<double> used;
    std::vector<bool> give_back;
  } kCases[] = {
      {"quiet from the start: nothing to give back", {0, 0, 0}, {false, false, false}},
      {"busy, then quiet", {2, 0}, {false, true}},
      {"still quiet after giving back", {2, 0, 0, 0}, {false, true, false, false}},
      {"busy throughout", {2, 3, 1}, {false, false, false}},
      {"each burst once", {2, 0, 0, 5, 0.05}, {false, true, false, false, true}},
      {"just under a hundredth of a processor is quiet", {1, 0.099}, {false, true}},
      {"just over is not", {1, 0.101, 0.0}, {false, false, true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    QuietPeriods periods;
    double cpu = 100;
    EXPECT_FALSE(periods.period_ended(cpu, 0));  // the first reading only starts the count
    for (size_t i = 0; i < c.used.size(); ++i) {
      cpu += c.used[i];
      EXPECT_EQ(periods.period_ended(cpu, 10), c.give_back[i]) << "period " << i;
    }
  }
}

long rss_kib() { return test::status_field(::getpid(), "VmRSS:"); }

// What a burst of connections leaves: many small buffers freed on a worker
// thread, a few kept, so no arena's top is free and the thresholds that keep
// freed memory in hand trim nothing. Giving it back returns the pages.
TEST(FreedMemory, GoesBackFromAWorkersArenaWhenAsked) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory their own way";
#else
  keep_freed_memory_in_hand();
  constexpr size_t kBlock = 16 * 1024, kBlocks = 3072;  // 48 MiB
  long held = 0, after = 0;
  std::thread worker([&] {
    std::vector<char*> blocks(kBlocks);
    for (auto& b : blocks) {
      b = new char[kBlock];
      std::memset(b, 1, kBlock);
    }
    for (size_t i = 0; i < kBlocks; ++i)
      if (i % 16 != 15) {
        delete[] blocks[i];
        blocks[i] = nullptr;
      }
    held = rss_kib();
    give_freed_memory_back();
    after = rss_kib();
    for (char* b : blocks) delete[] b;
  });
  worker.join();
  ASSERT_GT(held, 0);
  EXPECT_GT(held - after, 32 * 1024) << "RSS " << held << " KiB before, " << after << " KiB after";
#endif
}

}  // namespace
}  // namespace kavlo
