#pragma once
// HandshakeMessage: the JSON messages exchanged before any ratchet traffic,
// one object with exactly one key, the variant name:
//   {"Error":{"code":403,"message":"denied"}}

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace kavlo::protocol {

struct ProtocolVersion {
  uint8_t major = 1;
  uint8_t minor = 0;
  uint8_t patch = 0;
  bool operator==(const ProtocolVersion&) const = default;
};

enum class AuthMethod : uint8_t { X3DH, Noise, Token };

using SessionId = std::array<uint8_t, 16>;

// The variants of HandshakeMessage; fields in wire order.
namespace handshake {

struct Hello {
  ProtocolVersion version;
  AuthMethod auth_method = AuthMethod::X3DH;
  std::optional<Bytes> ephemeral_key;
  std::optional<Bytes> identity_key;
  std::optional<Bytes> session_token;
  std::optional<Bytes> connection_nonce;
  bool operator==(const Hello&) const = default;
};

// Key lengths are not checked here; the client handshake does that.
struct ServerHello {
  Bytes ephemeral_key;
  Bytes signed_prekey;
  Bytes prekey_signature;
  Bytes identity_key;
  bool operator==(const ServerHello&) const = default;
};

struct ClientAuth {
  Bytes encrypted_data;
  std::optional<Bytes> identity;
  bool operator==(const ClientAuth&) const = default;
};

struct ServerAccept {
  SessionId session_id{};
  Bytes session_token;
  uint64_t server_time = 0;
  bool operator==(const ServerAccept&) const = default;
};

struct Error {
  uint16_t code = 0;
  std::string message;
  bool operator==(const Error&) const = default;
};

}  // namespace handshake

class HandshakeMessage {
 public:
  using Hello = handshake::Hello;
  using ServerHello = handshake::ServerHello;
  using ClientAuth = handshake::ClientAuth;
  using ServerAccept = handshake::ServerAccept;
  using Error = handshake::Error;
  using Variant = std::variant<Hello, ServerHello, ClientAuth, ServerAccept, Error>;

  HandshakeMessage() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  HandshakeMessage(T&& v) : v_(std::forward<T>(v)) {}

  // client_hello is the Hello every client connection sends: version 1.0.0,
  // X3DH, the ephemeral and identity X25519 public keys, no token or nonce.
  static HandshakeMessage client_hello(ByteView ephemeral_key, ByteView identity_key);

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get() const { return std::get_if<T>(&v_); }

  // to_json writes compact JSON, fields in wire order, bytes as number arrays.
  kavlo::Result<Bytes> to_json() const;

  // from_json reads one message (object or positional array of fields under
  // the variant key); errors end with " at line L column C".
  static kavlo::Result<HandshakeMessage> from_json(ByteView text);

  // fmt_debug renders e.g. Error { code: 403, message: "denied" }.
  std::string fmt_debug() const;

  bool operator==(const HandshakeMessage&) const = default;

 private:
  Variant v_;
};

}  // namespace kavlo::protocol
