// KnownHosts::from_json on arbitrary text: every failure names its position,
// and a list that reads survives to_json and a second read unchanged.
#include <cstdlib>

#include "client/session/identity_verification.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kavlo::session::KnownHosts;
  auto hosts = KnownHosts::from_json({reinterpret_cast<const char*>(data), size});
  if (!hosts) {
    if (hosts.error().message().find(" at line ") == std::string::npos) abort();
    return 0;
  }
  auto again = KnownHosts::from_json(hosts->to_json());
  if (!again || again->servers != hosts->servers) abort();
  return 0;
}
