#pragma once
// How the process's allocator treats the buffers that traffic passes through.

namespace kavlo {

// keep_freed_memory_in_hand keeps a few MiB of freed memory for reuse instead
// of handing it back to the system. Buffers come and go at the rate of the
// traffic: pages given back after one burst were faulted in again for the
// next, and that cost more than the copies into them. Fixed thresholds also
// stop the allocator from moving buffers in and out of mmap as sizes change.
void keep_freed_memory_in_hand();

}  // namespace kavlo
