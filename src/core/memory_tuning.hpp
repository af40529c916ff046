#pragma once
// How the process's allocator treats the buffers that traffic passes through.

#include <optional>

namespace kavlo {

// keep_freed_memory_in_hand keeps a few MiB of freed memory for reuse instead
// of handing it back to the system. Buffers come and go at the rate of the
// traffic: pages given back after one burst were faulted in again for the
// next, and that cost more than the copies into them. Fixed thresholds also
// stop the allocator from moving buffers in and out of mmap as sizes change.
void keep_freed_memory_in_hand();

// give_freed_memory_back returns to the system every whole page the allocator
// holds free, in every arena: what a burst of connections left behind once
// they ended. The thresholds above only ever trim the top of each arena.
void give_freed_memory_back();

// process_cpu_seconds is the CPU time (user and system) of every thread so far.
double process_cpu_seconds();

// QuietPeriods says when freed memory should go back: at the end of the first
// quiet period (under kQuietShare of one processor) after a busy one. While
// traffic flows it stays in hand; once the traffic stops, what it freed is
// given back once, not held by the process for good.
class QuietPeriods {
 public:
  static constexpr double kQuietShare = 0.01;

  // period_ended takes the process's CPU seconds at the end of a period that
  // lasted `seconds`; true when freed memory should go back now.
  bool period_ended(double cpu_seconds, double seconds);

 private:
  std::optional<double> last_;
  bool busy_ = false;  // a busy period has not been followed by a quiet one yet
};

}  // namespace kavlo
