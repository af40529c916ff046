// decode_length_prefixed_frame on arbitrary bytes; the data it returns must be
// the bytes after the prefix and survive pad_frame and a second decode.
#include <cstdlib>
#include <cstring>

#include "core/protocol/padding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavlo::protocol;
  auto d = decode_length_prefixed_frame({data, size});
  if (!d) return 0;
  if (d->size() + 2 > size || (!d->empty() && std::memcmp(d->data(), data + 2, d->size()) != 0)) abort();
  auto framed = pad_frame(*d);
  if (!framed || framed->size() < d->size() + 2 || framed->size() > d->size() + 66) abort();
  auto again = decode_length_prefixed_frame(*framed);
  if (!again || *again != *d) abort();
  return 0;
}
