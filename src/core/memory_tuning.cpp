#include "core/memory_tuning.hpp"

#include <malloc.h>

namespace kavlo {

void keep_freed_memory_in_hand() {
  ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

}  // namespace kavlo
