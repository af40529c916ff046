// read_mux_frame (what the sessions read through) and decode_mux_frame on
// arbitrary bytes: the view lies inside the input and agrees with the copy;
// what decodes must re-encode to the bytes it was read from, and a failure
// must state the shortfall.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/protocol/mux_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavlo::protocol;
  auto v = read_mux_frame({data, size});
  auto f = decode_mux_frame({data, size});
  if (v.has_value() != f.has_value()) abort();
  if (v && (v->payload.data() < data || v->payload.data() + v->payload.size() > data + size ||
            v->flow_id != f->flow_id || !std::equal(v->payload.begin(), v->payload.end(), f->payload.begin(),
                                                    f->payload.end())))
    abort();
  if (!f) {
    if (f.error().actual() != size || f.error().expected() <= size) abort();
    return 0;
  }
  auto wire = encode_mux_frame(*f);
  if (!wire || wire->size() > size || std::memcmp(wire->data(), data, wire->size()) != 0) abort();
  return 0;
}
