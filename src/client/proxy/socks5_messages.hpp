#pragma once
// The SOCKS5 handshake's messages (RFC 1928, and RFC 1929 for username and
// password) read from a buffer: pure functions, no socket.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace kavlo::proxy {

// The handshake's messages, read from the bytes a client sent so far. Each
// parser either needs more (`need`: the buffer must hold that many bytes in
// all), or has its outcome and the bytes it `used`; bytes past them belong to
// the next message. Nothing here waits or writes: the handler does.
template <class T>
struct Socks5Parsed {
  size_t need = 0;
  std::optional<T> value;
  size_t used = 0;
};

// Greeting: the methods offered, or the version error.
struct Socks5Greeting {
  std::optional<Error> error;
  Bytes methods;
};
Socks5Parsed<Socks5Greeting> parse_socks5_greeting(ByteView buf);

// RFC 1929 sub-negotiation.
struct Socks5UserPass {
  uint8_t version = 0;
  std::string username;
  std::string password;
};
Socks5Parsed<Socks5UserPass> parse_socks5_userpass(ByteView buf);

// Request: the CONNECT target "host:port", or the reply code to refuse with
// and why.
struct Socks5Request {
  std::optional<std::string> target;
  uint8_t refusal = 0;
  std::optional<Error> error;
};
Socks5Parsed<Socks5Request> parse_socks5_request(ByteView buf);

}  // namespace kavlo::proxy
