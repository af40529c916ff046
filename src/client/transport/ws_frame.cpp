/*
 * Reads, checks and writes WebSocket frames and checks the server's upgrade answer, all over
 * buffers the caller owns and with no state kept between calls. read_ws_frame_header is fed the
 * bytes received so far and asks for more through `need` until the whole header is present.
 * read_close_payload then vets a Close body. websocket_accept_key produces the value
 * check_upgrade_response compares with the server's header. For output, write_ws_frame_header and
 * mask_ws_payload build a frame in place.
 */
#include "client/transport/ws_frame.hpp"

#include <cstring>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "core/base64.hpp"
#include "core/utf8.hpp"

namespace kavlo::transport {
namespace {

// valid_close_code: the codes a peer may send (1012-1014 are registered for
// restarts and gateways); 1004-1006 and 1015 never go on the wire.
bool valid_close_code(uint16_t c) {
  // Any code in 3000-4999 passes; 1005, for example, falls in neither range and is refused.
  if (c >= 3000 && c <= 4999) return true;
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014);
}

// The cast to unsigned char keeps bytes above 0x7F from reaching std::tolower as negative values.
std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits on commas and compares each trimmed, lowercased piece, so `token` must be lowercase:
// "keep-alive, Upgrade" matches "upgrade" on its second piece.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (lower(trim(list.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

WsHeaderRead read_ws_frame_header(ByteView buf, WsRole role) {
  WsHeaderRead out;
  auto refuse = [&](std::string why) {
    out.error = Error(std::move(why));
    return out;
  };
  // The second byte's length field decides how many more header bytes follow, so two are needed
  // before anything else.
  if (buf.size() < 2) {
    out.need = 2;
    return out;
  }
  const uint8_t b0 = buf[0], b1 = buf[1];
  WsFrameHeader h;
  h.fin = b0 & 0x80;
  h.opcode = b0 & 0x0F;
  h.masked = b1 & 0x80;
  uint64_t len = b1 & 0x7F;
  // Header size before the extended length is read: 126 unmasked gives 4; 127 masked gives 2+8+4 =
  // 14.
  h.size = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + (h.masked ? 4 : 0);
  // These checks need only the first two bytes, so a bad frame is refused before the rest of its
  // header arrives.
  if (b0 & 0x70) return refuse("Reserved bits are non-zero");
  if (role == WsRole::Client && h.masked) return refuse("Received a masked frame from server");
  if (role == WsRole::Server && !h.masked) return refuse("Received an unmasked frame from client");
  const uint8_t op = h.opcode;
  if (op != kWsCont && op != kWsText && op != kWsBinary && op != kWsClose && op != kWsPing && op != kWsPong)
    return refuse(fmt::format("Unknown opcode {}", op));
  // `need` is the total header size the buffer must hold, not the count still missing.
  if (buf.size() < h.size) {
    out.need = h.size;
    return out;
  }
  size_t at = 2;
  if (len == 126) {
    len = uint64_t{buf[2]} << 8 | buf[3];
    at = 4;
  } else if (len == 127) {
    len = 0;
    for (size_t i = 2; i < 10; ++i) len = len << 8 | buf[i];
    at = 10;
    // A 64-bit length with its top bit set is refused.
    if (len >> 63) return refuse("Invalid frame length");
  }
  if (h.masked) std::memcpy(h.key, buf.data() + at, 4);
  h.length = len;
  // Control frames must be final and carry at most 125 bytes.
  if (h.control() && (!h.fin || len > 125)) return refuse("Invalid control frame");
  if (len > kMaxWsFrame) return refuse(fmt::format("Frame too large: {} > {}", len, kMaxWsFrame));
  out.header = h;
  return out;
}

Result<std::optional<CloseFrame>> read_close_payload(ByteView payload) {
  // One byte cannot hold the two-byte code; an empty payload means a Close with no status.
  if (payload.size() == 1) return Error("Invalid close frame");
  if (payload.empty()) return std::optional<CloseFrame>{};
  CloseFrame f;
  // The code is big-endian; everything after it is the reason.
  f.code = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
  const ByteView reason = payload.subspan(2);
  if (!valid_close_code(f.code)) return Error(fmt::format("Invalid close code {}", f.code));
  if (!valid_utf8(as_chars(reason))) return Error("Invalid UTF-8 in close reason");
  f.reason = std::string(as_chars(reason));
  return std::optional<CloseFrame>(std::move(f));
}

std::string websocket_accept_key(std::string_view key) {
  std::string s(key);
  // Fixed suffix appended to the key before hashing; the 20-byte SHA-1 digest encodes to 28 base64
  // characters.
  s += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(s.data()), s.size(), digest);
  return base64_encode({digest, sizeof digest});
}

Result<void> check_upgrade_response(std::string_view head, std::string_view key) {
  size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  // "HTTP/1.1 101" is 12 characters, so a shorter line cannot carry a three-digit status.
  if (status_line.substr(0, 9) != "HTTP/1.1 " || status_line.size() < 12) return Error("Invalid HTTP response");
  std::string_view code = status_line.substr(9, 3);
  if (code != "101") return Error(fmt::format("HTTP error: {}", status_line.substr(9)));
  std::optional<std::string> upgrade, connection, accept, extensions, protocol;
  // One header per line; a repeated header keeps its last value, and a line without a colon fails
  // the whole check.
  std::string_view rest = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    size_t c = line.find(':');
    if (c == std::string_view::npos) return Error("Invalid HTTP header");
    std::string name = lower(trim(line.substr(0, c)));
    std::string value(trim(line.substr(c + 1)));
    if (name == "upgrade") upgrade = value;
    else if (name == "connection") connection = value;
    else if (name == "sec-websocket-accept") accept = value;
    else if (name == "sec-websocket-extensions") extensions = value;
    else if (name == "sec-websocket-protocol") protocol = value;
  }
  if (!upgrade || lower(*upgrade) != "websocket") return Error("Missing or invalid \"Upgrade: websocket\" header");
  if (!connection || !has_token(*connection, "upgrade"))
    return Error("Missing or invalid \"Connection: upgrade\" header");
  if (!accept || *accept != websocket_accept_key(key)) return Error("Key mismatch in \"Sec-WebSocket-Accept\" header");
  // Any Sec-WebSocket-Extensions or Sec-WebSocket-Protocol header fails, whatever its value.
  if (extensions) return Error("Server selected an extension that was not offered");
  if (protocol) return Error("Server selected a subprotocol that was not offered");
  return Result<void>{};
}

size_t write_ws_frame_header(uint8_t* out, uint8_t opcode, uint64_t length, const uint8_t* key) {
  size_t h = 0;
  // FIN is always set: every message leaves as a single frame.
  out[h++] = static_cast<uint8_t>(0x80 | opcode);
  const uint8_t mask_bit = key ? 0x80 : 0;
  // A 300-byte payload takes 126 plus 0x01 0x2C (4 bytes, 8 masked); 70000 takes 127 plus eight
  // bytes (10, or 14 masked).
  if (length < 126) {
    out[h++] = static_cast<uint8_t>(mask_bit | length);
  } else if (length <= 0xFFFF) {
    out[h++] = mask_bit | 126;
    for (int shift = 8; shift >= 0; shift -= 8) out[h++] = static_cast<uint8_t>(length >> shift);
  } else {
    out[h++] = mask_bit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) out[h++] = static_cast<uint8_t>(length >> shift);
  }
  if (key) {
    std::memcpy(out + h, key, 4);
    h += 4;
  }
  return h;
}

void mask_ws_payload(uint8_t* p, size_t n, const uint8_t key[4]) {
  uint64_t k8;
  // The key is repeated to 8 bytes so whole words can be XORed; since 8 is a multiple of 4, the
  // byte tail continues the key at i & 3 without a shift. Masking twice restores the data.
  uint8_t kk[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  std::memcpy(&k8, kk, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k8;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] ^= key[i & 3];
}

}  // namespace kavlo::transport
