// VirtualIp and DnsResponse readers on arbitrary text: no crash, and every
// failure names its position.
#include <cstdlib>

#include "core/protocol/payload_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavlo::protocol;
  auto ip = VirtualIp::from_json({data, size});
  if (!ip && ip.error().message().find(" at line ") == std::string::npos) abort();
  auto dns = DnsResponse::from_json({data, size});
  if (!dns && dns.error().message().find(" at line ") == std::string::npos) abort();
  return 0;
}
