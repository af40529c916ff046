// Base64 on arbitrary input. Decoding is canonical, so any text it accepts
// is exactly the encoding of what it gave; any bytes encode and decode back;
// a refused text names a byte that is really there.
#include <cstdlib>
#include <cstring>

#include "core/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavlo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto d = base64_decode(text);
  if (d) {
    if (base64_encode(*d) != text) abort();
  } else {
    const auto& e = d.error();
    if (e.message().empty()) abort();
    if (e.kind() == Base64Error::Kind::InvalidByte || e.kind() == Base64Error::Kind::InvalidLastSymbol) {
      if (e.offset() >= size || data[e.offset()] != e.byte()) abort();
    }
  }

  const ByteView bytes(data, size);
  const std::string enc = base64_encode(bytes);
  if (enc.size() != base64_encoded_size(size)) abort();
  std::string into(enc.size(), '\0');
  base64_encode_into(bytes, into.data());
  if (into != enc) abort();
  auto back = base64_decode(enc);
  if (!back || back->size() != size || (size != 0 && std::memcmp(back->data(), data, size) != 0)) abort();
  return 0;
}
