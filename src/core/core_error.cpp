/*
 * Renders CoreError and FrameError in two forms. display() joins a fixed per-kind prefix with the
 * payload. debug() writes the kind's name and its fields, with text passed through debug_quote,
 * either compactly or, when pretty, with each field on its own indented line.
 */
#include "core/core_error.hpp"

namespace kavlo {
namespace {

// Kind names for debug(); a value outside the enum gives "?".
const char* core_kind_name(CoreError::Kind k) {
  switch (k) {
    case CoreError::Kind::Crypto: return "Crypto";
    case CoreError::Kind::Protocol: return "Protocol";
    case CoreError::Kind::Serialization: return "Serialization";
    case CoreError::Kind::InvalidKey: return "InvalidKey";
    case CoreError::Kind::HandshakeFailed: return "HandshakeFailed";
    case CoreError::Kind::EncryptionFailed: return "EncryptionFailed";
    case CoreError::Kind::DecryptionFailed: return "DecryptionFailed";
    case CoreError::Kind::InvalidMessage: return "InvalidMessage";
    case CoreError::Kind::Ratchet: return "Ratchet";
  }
  return "?";
}

// Display prefixes for display(); a value outside the enum gives an empty prefix.
const char* core_kind_prefix(CoreError::Kind k) {
  switch (k) {
    case CoreError::Kind::Crypto: return "crypto error: ";
    case CoreError::Kind::Protocol: return "protocol error: ";
    case CoreError::Kind::Serialization: return "serialization error: ";
    case CoreError::Kind::InvalidKey: return "invalid key format: ";
    case CoreError::Kind::HandshakeFailed: return "handshake failed: ";
    case CoreError::Kind::EncryptionFailed: return "encryption failed: ";
    case CoreError::Kind::DecryptionFailed: return "decryption failed: ";
    case CoreError::Kind::InvalidMessage: return "invalid message: ";
    case CoreError::Kind::Ratchet: return "ratchet error: ";
  }
  return "";
}

}  // namespace

// Escapes the quote, the backslash and common control characters by name, and other controls and
// DEL as hex. Every other byte, including those above 0x7f, passes through unchanged.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

CoreError CoreError::from_io(std::error_code ec) {
  // Invalid UTF-8 gets a fixed text; any other code becomes its system message followed by "(os
  // error N)", with N the raw value. Both come back as InvalidKey.
  if (ec == std::errc::illegal_byte_sequence) return invalid_key("stream did not contain valid UTF-8");
  return invalid_key(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

std::string CoreError::display() const { return core_kind_prefix(kind_) + payload_; }

std::string CoreError::debug(bool pretty) const {
  // The pretty form puts the kind name and "(" first, then the quoted payload on a line indented
  // four spaces with a trailing comma, then ")".
  if (pretty) return fmt::format("{}(\n    {},\n)", core_kind_name(kind_), debug_quote(payload_));
  return fmt::format("{}({})", core_kind_name(kind_), debug_quote(payload_));
}

std::string FrameError::display() const {
  switch (kind_) {
    // a_ and b_ mean size and max for FrameTooLarge and expected and actual for IncompleteData;
    // the text kinds use only text_.
    case Kind::FrameTooLarge: return fmt::format("Frame payload too large: {} bytes (max: {})", a_, b_);
    case Kind::InvalidFrame: return "Invalid frame format: " + text_;
    case Kind::IncompleteData: return fmt::format("Incomplete frame data: expected {} bytes, got {}", a_, b_);
    case Kind::SerializationError: return "Serialization error: " + text_;
  }
  return {};
}

std::string FrameError::debug(bool pretty) const {
  switch (kind_) {
    case Kind::FrameTooLarge:
      // A size of 10 and a max of 8 give FrameTooLarge { size: 10, max: 8 } in the compact form.
      return pretty ? fmt::format("FrameTooLarge {{\n    size: {},\n    max: {},\n}}", a_, b_)
                    : fmt::format("FrameTooLarge {{ size: {}, max: {} }}", a_, b_);
    case Kind::IncompleteData:
      return pretty ? fmt::format("IncompleteData {{\n    expected: {},\n    actual: {},\n}}", a_, b_)
                    : fmt::format("IncompleteData {{ expected: {}, actual: {} }}", a_, b_);
    case Kind::InvalidFrame:
      return pretty ? fmt::format("InvalidFrame(\n    {},\n)", debug_quote(text_))
                    : fmt::format("InvalidFrame({})", debug_quote(text_));
    case Kind::SerializationError:
      return pretty ? fmt::format("SerializationError(\n    {},\n)", debug_quote(text_))
                    : fmt::format("SerializationError({})", debug_quote(text_));
  }
  return {};
}

}  // namespace kavlo
