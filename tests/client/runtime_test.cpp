/*
 * Checks that a default-constructed Runtime sizes its worker pool from the processors the process
 * may run on.
 */
#include "client/runtime.hpp"

#include <sched.h>

#include <gtest/gtest.h>

namespace kavlo {
namespace {

TEST(Runtime, DefaultWorkersFollowTheProcessorsWeMayUse) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  // Pins the process to the lowest-numbered allowed CPU, so exactly one processor is usable.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  unsigned workers = 0;
  {
    Runtime rt;
    workers = rt.worker_count();
  }
  ::sched_setaffinity(0, sizeof all, &all);
  EXPECT_EQ(workers, 1u);
}

}  // namespace
}  // namespace kavlo
