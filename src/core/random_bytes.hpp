#pragma once
// random_bytes: the system's generator (BoringSSL's, seeded by the kernel),
// drawn through a buffer of each thread's own. One draw costs a generator
// call and a kernel read whatever its size: the small draws every message
// makes (nonce, padding, masking key) share one. A forked child drops the
// buffer it inherited, so no two processes hand out the same bytes.

#include <cstdint>
#include <span>

namespace kavlo {

// random_bytes writes fresh random bytes over all of `out`; never fails.
void random_bytes(std::span<uint8_t> out);

}  // namespace kavlo
