// padded_frame_data (what the sessions read through) and
// decode_length_prefixed_frame on arbitrary bytes: the view is the bytes after
// the prefix, the copy equals it, and it survives pad_frame and a second decode.
#include <cstdlib>
#include <cstring>

#include "core/protocol/padding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavlo::protocol;
  auto v = padded_frame_data({data, size});
  auto d = decode_length_prefixed_frame({data, size});
  if (v.has_value() != d.has_value()) abort();
  if (!d) return 0;
  if (v->data() != data + 2 || v->size() != d->size()) abort();
  if (d->size() + 2 > size || (!d->empty() && std::memcmp(d->data(), data + 2, d->size()) != 0)) abort();
  auto framed = pad_frame(*d);
  if (!framed || framed->size() < d->size() + 2 || framed->size() > d->size() + 66) abort();
  auto again = decode_length_prefixed_frame(*framed);
  if (!again || *again != *d) abort();
  return 0;
}
