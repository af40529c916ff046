/*
 * Reads the three client messages of the SOCKS5 handshake (greeting, username and password,
 * request) out of a byte buffer. Each parser checks the length in stages. While bytes are missing,
 * it sets only `need`, the total size known so far, and the caller reads more and calls it again.
 * Once enough bytes are there, it sets `value` and `used`.
 */
#include "client/proxy/socks5_messages.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace kavlo::proxy {
namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kCmdConnect = 1;

}  // namespace

Socks5Parsed<Socks5Greeting> parse_socks5_greeting(ByteView buf) {
  Socks5Parsed<Socks5Greeting> p;
  if (buf.size() < 2) {
    p.need = 2;
    return p;
  }
  if (buf[0] != kVersion) {
    p.value = Socks5Greeting{make_error("Invalid SOCKS version: expected 5, got {}", buf[0]), {}};
    // On a version error the method list is not read, so only the two fixed bytes count as used.
    p.used = 2;
    return p;
  }
  // Example: 05 02 00 02 gives size 4 and methods {00, 02}.
  const size_t size = 2 + buf[1];
  if (buf.size() < size) {
    p.need = size;
    return p;
  }
  p.value = Socks5Greeting{std::nullopt, Bytes(buf.begin() + 2, buf.begin() + static_cast<std::ptrdiff_t>(size))};
  p.used = size;
  return p;
}

Socks5Parsed<Socks5UserPass> parse_socks5_userpass(ByteView buf) {
  // VER ULEN UNAME PLEN PASSWD
  Socks5Parsed<Socks5UserPass> p;
  if (buf.size() < 2) {
    p.need = 2;
    return p;
  }
  const size_t user_end = 2 + buf[1];
  if (buf.size() < user_end + 1) {
    p.need = user_end + 1;
    return p;
  }
  // Example: ULEN 3 puts PLEN at index 5, and PLEN 4 makes the message 5 + 1 + 4 = 10 bytes.
  const size_t size = user_end + 1 + buf[user_end];
  if (buf.size() < size) {
    p.need = size;
    return p;
  }
  auto text = [&](size_t from, size_t to) {
    return std::string(reinterpret_cast<const char*>(buf.data()) + from, to - from);
  };
  // The sub-negotiation version byte is passed on unchecked, for the caller to judge.
  p.value = Socks5UserPass{buf[0], text(2, user_end), text(user_end + 1, size)};
  p.used = size;
  return p;
}

Socks5Parsed<Socks5Request> parse_socks5_request(ByteView buf) {
  // VER CMD RSV ATYP (VER and RSV are not checked), then the address and port.
  Socks5Parsed<Socks5Request> p;
  auto refuse = [&](uint8_t code, Error why, size_t used) {
    p.value = Socks5Request{std::nullopt, code, std::move(why)};
    p.used = used;
    return p;
  };
  if (buf.size() < 4) {
    p.need = 4;
    return p;
  }
  const uint8_t cmd = buf[1], atyp = buf[3];
  // The address length is unknown here, so a refusal consumes just the four header bytes.
  if (cmd != kCmdConnect) return refuse(0x07, make_error("Only CONNECT command supported, got {}", cmd), 4);
  size_t size = 0;
  switch (atyp) {
    case 1:
      size = 4 + 4 + 2;
      break;
    case 3:
      if (buf.size() < 5) {
        p.need = 5;
        return p;
      }
      // Byte 4 is the name length: an 11-byte name gives 5 + 11 + 2 = 18.
      size = 5 + buf[4] + 2;
      break;
    case 4:
      size = 4 + 16 + 2;
      break;
    default:
      return refuse(0x08, make_error("Invalid address type: {}", atyp), 4);
  }
  if (buf.size() < size) {
    p.need = size;
    return p;
  }
  // IPv6 is refused only after the whole 22-byte request is there, so `used` covers all of it.
  if (atyp == 4) return refuse(0x03, Error("IPv6 address type not supported (server has no IPv6 upstream)"), size);
  // The port is big-endian: bytes 01 BB give 443.
  const unsigned port = static_cast<unsigned>(buf[size - 2]) << 8 | buf[size - 1];
  std::string target;
  if (atyp == 1) {
    target = fmt::format("{}.{}.{}.{}:{}", buf[4], buf[5], buf[6], buf[7], port);
  } else {
    const std::string_view name(reinterpret_cast<const char*>(buf.data()) + 5, buf[4]);
    target = fmt::format("{}:{}", utf8_lossy(name), port);
  }
  p.value = Socks5Request{std::move(target), 0, std::nullopt};
  p.used = size;
  return p;
}

}  // namespace kavlo::proxy
