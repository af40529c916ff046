// HandshakeMessage::from_json on arbitrary text; what reads must write back to
// JSON that reads as the same message.
#include <cstdlib>

#include "core/protocol/handshake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kavlo::protocol::HandshakeMessage;
  auto m = HandshakeMessage::from_json({data, size});
  if (!m) {
    if (m.error().message().find(" at line ") == std::string::npos) abort();
    return 0;
  }
  auto json = m->to_json();
  if (!json) abort();
  auto again = HandshakeMessage::from_json(*json);
  if (!again || !(*again == *m)) abort();
  (void)m->fmt_debug();
  return 0;
}
