// TargetAddressFrame: decode arbitrary frames, and parse arbitrary target
// texts; whatever is accepted must survive encode and decode unchanged.
#include <cstdlib>
#include <string_view>

#include "core/protocol/target_address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kavlo::protocol::TargetAddressFrame;
  auto check = [](const TargetAddressFrame& t) {
    auto wire = t.encode();
    if (!wire) abort();
    auto back = TargetAddressFrame::decode(*wire);
    if (!back || !(*back == t)) abort();
  };
  if (auto f = TargetAddressFrame::decode({data, size})) check(*f);
  if (auto t = TargetAddressFrame::parse({reinterpret_cast<const char*>(data), size})) check(*t);
  return 0;
}
