#pragma once
// ControlMessage: the multiplexed tunnel's control messages on flow 0, in the
// compact little-endian layout: u32 variant index, then the variant's fields.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/bytes.hpp"
#include "core/core_error.hpp"
#include "core/error.hpp"

namespace kavlo::protocol {

// The variants of ControlMessage, in index order (0..6).
namespace control {

struct CreateFlow {
  uint32_t flow_id = 0;
  std::string host;
  uint16_t port = 0;
  bool operator==(const CreateFlow&) const = default;
};
struct CloseFlow {
  uint32_t flow_id = 0;
  bool operator==(const CloseFlow&) const = default;
};
struct FlowCreated {
  uint32_t flow_id = 0;
  std::optional<uint16_t> value;  // the client gives it no meaning
  bool operator==(const FlowCreated&) const = default;
};
struct FlowFailed {
  uint32_t flow_id = 0;
  std::string reason;
  bool operator==(const FlowFailed&) const = default;
};
struct Keepalive {
  uint64_t timestamp_ms = 0;  // Unix time in milliseconds
  bool operator==(const Keepalive&) const = default;
};
struct Reserved5 {
  uint64_t value = 0;
  bool operator==(const Reserved5&) const = default;
};
struct Reserved6 {
  uint32_t first = 0;
  uint32_t second = 0;
  bool operator==(const Reserved6&) const = default;
};

}  // namespace control

class ControlMessage {
 public:
  using CreateFlow = control::CreateFlow;
  using CloseFlow = control::CloseFlow;
  using FlowCreated = control::FlowCreated;
  using FlowFailed = control::FlowFailed;
  using Keepalive = control::Keepalive;
  using Reserved5 = control::Reserved5;
  using Reserved6 = control::Reserved6;
  using Variant = std::variant<CreateFlow, CloseFlow, FlowCreated, FlowFailed, Keepalive, Reserved5, Reserved6>;

  ControlMessage() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  ControlMessage(T&& v) : v_(std::forward<T>(v)) {}

  const Variant& variant() const { return v_; }
  uint32_t index() const { return static_cast<uint32_t>(v_.index()); }
  template <class T>
  const T* get() const { return std::get_if<T>(&v_); }

  // serialized_size is the exact encoded length (e.g. 8 for CloseFlow).
  size_t serialized_size() const;

  // serialize writes the message into one buffer of its exact size; writing to
  // memory cannot fail, the FrameError is kept for callers' uniformity.
  FrameResult<Bytes> serialize() const;

  // deserialize reads one message from the start of `in`; bytes after it are ignored.
  static Result<ControlMessage> deserialize(ByteView in);

  bool operator==(const ControlMessage&) const = default;

 private:
  Variant v_;
};

}  // namespace kavlo::protocol
