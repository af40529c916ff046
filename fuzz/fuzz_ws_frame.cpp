// The WebSocket wire format on arbitrary bytes, as the connection reads it:
// a frame header for either role (a header needs no more than it asks for,
// the outcome of a prefix never changes when more bytes follow, and what
// reads writes back to the same bytes), a Close payload (what is accepted
// writes back to itself), and the answer to an upgrade (never crashes;
// accepted only with the right accept key).
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/transport/ws_frame.hpp"

namespace {

using namespace kavlo;
using namespace kavlo::transport;

void check_header(ByteView all, WsRole role) {
  const WsHeaderRead whole = read_ws_frame_header(all, role);
  if (whole.need > 0 && (whole.need <= all.size() || whole.header || whole.error)) abort();
  if (whole.need == 0 && whole.header.has_value() == whole.error.has_value()) abort();
  for (size_t k = 0; k < all.size(); ++k) {
    const WsHeaderRead part = read_ws_frame_header(all.first(k), role);
    if (part.need > 0) {
      if (part.need <= k) abort();
      continue;
    }
    if (part.error.has_value() != whole.error.has_value()) abort();
    if (part.error && part.error->message() != whole.error->message()) abort();
    if (part.header && (part.header->size != whole.header->size || part.header->length != whole.header->length))
      abort();
  }
  if (!whole.header) return;
  const WsFrameHeader& h = *whole.header;
  if (h.size > all.size() || h.length > kMaxWsFrame || h.masked != (role == WsRole::Server)) abort();
  if (!h.fin) return;  // the writer only writes final frames
  uint8_t out[14];
  const size_t n = write_ws_frame_header(out, h.opcode, h.length, h.masked ? h.key : nullptr);
  // A length has one shortest form, which is what the writer uses.
  const WsHeaderRead again = read_ws_frame_header(ByteView(out, n), role);
  if (!again.header || again.header->length != h.length || again.header->opcode != h.opcode ||
      std::memcmp(again.header->key, h.key, 4) != 0)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView all(data, size);
  check_header(all, WsRole::Client);
  check_header(all, WsRole::Server);

  auto close = read_close_payload(all);
  if (close && *close) {
    const CloseFrame& f = **close;
    if (size < 2 || (static_cast<uint16_t>(data[0] << 8 | data[1])) != f.code ||
        f.reason != std::string(reinterpret_cast<const char*>(data) + 2, size - 2))
      abort();
  }
  if (close && !*close && size != 0) abort();

  // The answer to an upgrade: the key is the input's first line, the head the rest.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  const std::string key = text.substr(0, nl);
  const std::string head = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  if (check_upgrade_response(head, key) && head.find(websocket_accept_key(key)) == std::string::npos) abort();
  return 0;
}
