/*
 * Wraps the glibc allocator controls and reads the process's CPU time; QuietPeriods compares
 * successive CPU readings to decide when give_freed_memory_back should run.
 */
#include "core/memory_tuning.hpp"

#include <malloc.h>
#include <sys/resource.h>

namespace kavlo {

void keep_freed_memory_in_hand() {
  ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

void give_freed_memory_back() { ::malloc_trim(0); }

double process_cpu_seconds() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return 0;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

bool QuietPeriods::period_ended(double cpu_seconds, double seconds) {
  const std::optional<double> before = last_;
  last_ = cpu_seconds;
  if (!before) return false;  // the first reading only starts the count
  // For a 10-second period, quiet means under 0.1 CPU seconds; true comes back only for the first
  // quiet period after a busy one.
  const bool quiet = cpu_seconds - *before < kQuietShare * seconds;
  if (!quiet) {
    busy_ = true;
    return false;
  }
  const bool give_back = busy_;
  busy_ = false;
  return give_back;
}

}  // namespace kavlo
