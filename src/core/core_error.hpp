#pragma once
// CoreError and FrameError: the typed failures of the crypto core and frame codecs.
// Each kind has a fixed display text; the debug form is what tunnel logs show.

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/expected.hpp"

namespace kavlo {

class CoreError {
 public:
  enum class Kind : uint8_t {
    Crypto,
    Protocol,
    Serialization,
    InvalidKey,
    HandshakeFailed,
    EncryptionFailed,
    DecryptionFailed,
    InvalidMessage,
    Ratchet,
  };

  CoreError() = default;
  CoreError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  static CoreError crypto(std::string s) { return {Kind::Crypto, std::move(s)}; }
  static CoreError protocol(std::string s) { return {Kind::Protocol, std::move(s)}; }
  // serialization wraps the binary serializer's error message (its source).
  static CoreError serialization(std::string s) { return {Kind::Serialization, std::move(s)}; }
  static CoreError invalid_key(std::string s) { return {Kind::InvalidKey, std::move(s)}; }
  static CoreError handshake_failed(std::string s) { return {Kind::HandshakeFailed, std::move(s)}; }
  static CoreError encryption_failed(std::string s) { return {Kind::EncryptionFailed, std::move(s)}; }
  static CoreError decryption_failed(std::string s) { return {Kind::DecryptionFailed, std::move(s)}; }
  static CoreError invalid_message(std::string s) { return {Kind::InvalidMessage, std::move(s)}; }
  static CoreError ratchet(std::string s) { return {Kind::Ratchet, std::move(s)}; }
  // from_io converts a file or system failure into InvalidKey with the system's text.
  static CoreError from_io(std::error_code ec);

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  // source is the wrapped serializer error; only Serialization has one.
  const std::string* source() const { return kind_ == Kind::Serialization ? &payload_ : nullptr; }

  // display: e.g. "decryption failed: No receiving chain".
  std::string display() const;
  // debug: e.g. DecryptionFailed("No receiving chain"); `pretty` puts the payload on its own line.
  std::string debug(bool pretty = false) const;

  bool operator==(const CoreError&) const = default;

 private:
  Kind kind_ = Kind::Crypto;
  std::string payload_;
};

class FrameError {
 public:
  enum class Kind : uint8_t { FrameTooLarge, InvalidFrame, IncompleteData, SerializationError };

  FrameError() = default;
  static FrameError frame_too_large(size_t size, size_t max) { return FrameError(Kind::FrameTooLarge, size, max, {}); }
  static FrameError invalid_frame(std::string s) { return FrameError(Kind::InvalidFrame, 0, 0, std::move(s)); }
  static FrameError incomplete_data(size_t expected, size_t actual) {
    return FrameError(Kind::IncompleteData, expected, actual, {});
  }
  static FrameError serialization_error(std::string s) {
    return FrameError(Kind::SerializationError, 0, 0, std::move(s));
  }

  Kind kind() const { return kind_; }
  // FrameTooLarge: the payload length and the largest one allowed.
  size_t size() const { return a_; }
  size_t max() const { return b_; }
  // IncompleteData: the bytes the frame needs and the bytes it has.
  size_t expected() const { return a_; }
  size_t actual() const { return b_; }
  const std::string& text() const { return text_; }

  std::string display() const;
  std::string debug(bool pretty = false) const;

  bool operator==(const FrameError&) const = default;

 private:
  FrameError(Kind k, size_t a, size_t b, std::string t) : kind_(k), a_(a), b_(b), text_(std::move(t)) {}
  Kind kind_ = Kind::InvalidFrame;
  size_t a_ = 0, b_ = 0;
  std::string text_;
};

template <class T>
using CoreResult = Expected<T, CoreError>;
template <class T>
using FrameResult = Expected<T, FrameError>;

// debug_quote renders text as a quoted string with backslash escapes.
std::string debug_quote(std::string_view s);

}  // namespace kavlo

template <>
struct fmt::formatter<kavlo::CoreError> : fmt::formatter<std::string_view> {
  auto format(const kavlo::CoreError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
template <>
struct fmt::formatter<kavlo::FrameError> : fmt::formatter<std::string_view> {
  auto format(const kavlo::FrameError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
