/*
 * Binds secure_wipe to OPENSSL_cleanse, a wipe the compiler cannot remove as a dead store.
 */
#include "core/bytes.hpp"

#include <openssl/mem.h>

namespace kavlo {

void secure_wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace kavlo
