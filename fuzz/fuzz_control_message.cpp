// ControlMessage::deserialize on arbitrary bytes; what decodes must re-encode
// to exactly the bytes it was read from.
#include <cstdlib>
#include <cstring>

#include "core/protocol/control_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kavlo::protocol::ControlMessage;
  auto m = ControlMessage::deserialize({data, size});
  if (!m) return 0;
  auto wire = m->serialize();
  if (!wire || wire->size() != m->serialized_size() || wire->size() > size ||
      std::memcmp(wire->data(), data, wire->size()) != 0) {
    abort();
  }
  return 0;
}
