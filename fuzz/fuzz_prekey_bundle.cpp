// X3DHPublicBundle::from_json on arbitrary text: every failure names its
// position, and a bundle that reads is written by the test server's writer
// and read back unchanged.
#include <cstdlib>

#include "core/crypto/x3dh.hpp"
#include "server_keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kavlo::crypto::X3DHPublicBundle;
  auto b = X3DHPublicBundle::from_json({reinterpret_cast<const char*>(data), size});
  if (!b) {
    if (b.error().message().find(" at line ") == std::string::npos) abort();
    return 0;
  }
  auto again = X3DHPublicBundle::from_json(kavlo::test_server::bundle_json(*b));
  if (!again || *again != *b) abort();
  return 0;
}
