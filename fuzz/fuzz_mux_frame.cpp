// decode_mux_frame on arbitrary bytes; what decodes must re-encode to the
// bytes it was read from, and a failure must state the shortfall.
#include <cstdlib>
#include <cstring>

#include "core/protocol/mux_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavlo::protocol;
  auto f = decode_mux_frame({data, size});
  if (!f) {
    if (f.error().actual() != size || f.error().expected() <= size) abort();
    return 0;
  }
  auto wire = encode_mux_frame(*f);
  if (!wire || wire->size() > size || std::memcmp(wire->data(), data, wire->size()) != 0) abort();
  return 0;
}
