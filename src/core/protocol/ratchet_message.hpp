#pragma once
// RatchetMessage: the Double Ratchet envelope carried by every binary WebSocket
// message after the handshake, and MessageType, the payload kind in its header.

#include <array>
#include <cstdint>
#include <optional>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace kavlo::protocol {

// MessageType is the one-byte payload kind; the byte is also the AEAD associated data.
enum class MessageType : uint8_t {
  Data = 0x01,
  Control = 0x02,
  DnsQuery = 0x08,
  DnsResponse = 0x09,
  VirtualIp = 0x0D,
};

constexpr uint8_t to_byte(MessageType t) { return static_cast<uint8_t>(t); }

using RatchetPublicKey = std::array<uint8_t, 32>;
using RatchetNonce = std::array<uint8_t, 12>;

// RatchetHeader fields in wire order. `msg_type` stays a raw byte: receivers
// accept any value and authenticate it as associated data.
struct RatchetHeader {
  std::optional<RatchetPublicKey> dh;
  uint32_t n = 0;
  uint32_t pn = 0;
  uint8_t msg_type = 0;

  bool operator==(const RatchetHeader&) const = default;
};

// RatchetEnvelope is a RatchetMessage read or written in place: its header
// and nonce, and where its ciphertext lies in the serialized bytes.
struct RatchetEnvelope {
  RatchetHeader header;
  RatchetNonce nonce{};
  size_t ciphertext_offset = 0;
  size_t ciphertext_size = 0;

  // read parses the envelope at the start of `in` without copying the
  // ciphertext; trailing bytes are ignored. Errors are deserialize's.
  static Result<RatchetEnvelope> read(ByteView in);

  // write_header appends everything before the ciphertext to `out`; the
  // `ciphertext_size` bytes of ciphertext must follow.
  static void write_header(Bytes& out, const RatchetHeader& header, const RatchetNonce& nonce,
                           uint64_t ciphertext_size);
  // header_size is what write_header appends: 30 bytes, 62 with the ratchet key.
  static size_t header_size(const RatchetHeader& header);
};

struct RatchetMessage {
  RatchetHeader header;
  RatchetNonce nonce{};
  Bytes ciphertext;  // AEAD output: encrypted payload followed by the 16-byte tag

  // serialized_size is 30 + ciphertext length, plus 32 with the ratchet key.
  size_t serialized_size() const;

  // serialize writes the little-endian envelope into one buffer of its exact size.
  Result<Bytes> serialize() const;

  // deserialize reads one envelope from the start of `in`; trailing bytes are
  // ignored. Errors read "RatchetMessage deserialize: <reason>".
  static Result<RatchetMessage> deserialize(ByteView in);

  bool operator==(const RatchetMessage&) const = default;
};

}  // namespace kavlo::protocol
