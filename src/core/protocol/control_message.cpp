/*
 * Encodes and decodes ControlMessage in its little-endian binary layout: a u32 variant index, then
 * each field in declaration order, with strings written as a u64 byte count followed by UTF-8
 * bytes. serialize sizes its buffer with serialized_size and then writes through Writer, so the
 * two must cover the same fields. deserialize runs read_message, which checks the index and reads
 * that variant's fields, returning the end-of-input error on any short read.
 */
#include "core/protocol/control_message.hpp"

#include "core/protocol/compact_errors.hpp"
#include "core/utf8.hpp"

namespace kavlo::protocol {
namespace {

constexpr uint32_t kVariantCount = std::variant_size_v<ControlMessage::Variant>;

// String: u64 little-endian byte length, then the UTF-8 bytes.
void put_string(Writer& w, const std::string& s) {
  w.u64le(s.size());
  w.bytes(as_bytes(s));
}
constexpr size_t string_size(const std::string& s) { return 8 + s.size(); }

Result<std::string> get_string(Reader& r) {
  uint64_t len = 0;
  ByteView b;
  // The length is checked against what remains before anything is allocated.
  if (!r.u64le(len) || len > r.remaining() || !r.bytes(static_cast<size_t>(len), b)) {
    return Error(std::string(kEndOfInput));
  }
  if (auto bad = check_utf8(b)) return Error("string is not valid utf8: " + bad->display());
  return std::string(as_chars(b));
}

Result<uint32_t> control_message_variant_id(uint32_t index) {
  // With seven alternatives, an index of 7 or more is rejected here, so the switch in read_message
  // only sees 0 to 6.
  if (index >= kVariantCount) {
    return make_error("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, kVariantCount);
  }
  return index;
}

Result<ControlMessage> read_message(Reader& r) {
  // Made only when needed: the error text is allocated.
  const auto eof = [] { return Error(std::string(kEndOfInput)); };
  uint32_t raw = 0;
  if (!r.u32le(raw)) return eof();
  auto index = control_message_variant_id(raw);
  if (!index) return std::move(index).error();
  switch (*index) {
    case 0: {
      ControlMessage::CreateFlow m;
      if (!r.u32le(m.flow_id)) return eof();
      auto host = get_string(r);
      if (!host) return std::move(host).error();
      m.host = std::move(*host);
      if (!r.u16le(m.port)) return eof();
      return ControlMessage(std::move(m));
    }
    case 1: {
      ControlMessage::CloseFlow m;
      if (!r.u32le(m.flow_id)) return eof();
      return ControlMessage(m);
    }
    case 2: {
      ControlMessage::FlowCreated m;
      uint8_t tag = 0;
      if (!r.u32le(m.flow_id) || !r.u8(tag)) return eof();
      // A tag byte of 0 means no value and 1 means a u16 follows; any other tag is an error.
      if (tag == 1) {
        uint16_t v = 0;
        if (!r.u16le(v)) return eof();
        m.value = v;
      } else if (tag != 0) {
        return Error(invalid_tag(tag));
      }
      return ControlMessage(m);
    }
    case 3: {
      ControlMessage::FlowFailed m;
      if (!r.u32le(m.flow_id)) return eof();
      auto reason = get_string(r);
      if (!reason) return std::move(reason).error();
      m.reason = std::move(*reason);
      return ControlMessage(std::move(m));
    }
    case 4: {
      ControlMessage::Keepalive m;
      if (!r.u64le(m.timestamp_ms)) return eof();
      return ControlMessage(m);
    }
    case 5: {
      ControlMessage::Reserved5 m;
      if (!r.u64le(m.value)) return eof();
      return ControlMessage(m);
    }
    // Only index 6 reaches this branch, since control_message_variant_id already turned away
    // larger values.
    default: {
      ControlMessage::Reserved6 m;
      if (!r.u32le(m.first) || !r.u32le(m.second)) return eof();
      return ControlMessage(m);
    }
  }
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

size_t ControlMessage::serialized_size() const {
  // The leading 4 is the variant index. For example, FlowCreated with a value is 4 + 4 + 1 + 2 =
  // 11 bytes and 9 without one; CreateFlow with host "ab" is 4 + 4 + 10 + 2 = 20.
  return 4 + std::visit(Overload{
                            [](const CreateFlow& m) { return 4 + string_size(m.host) + 2; },
                            [](const CloseFlow&) -> size_t { return 4; },
                            [](const FlowCreated& m) -> size_t { return m.value ? 7 : 5; },
                            [](const FlowFailed& m) { return 4 + string_size(m.reason); },
                            [](const Keepalive&) -> size_t { return 8; },
                            [](const Reserved5&) -> size_t { return 8; },
                            [](const Reserved6&) -> size_t { return 8; },
                        },
                        v_);
}

FrameResult<Bytes> ControlMessage::serialize() const {
  Bytes out;
  // Reserving the exact size keeps the buffer from growing while writing; any field added to
  // serialize must also be counted in serialized_size.
  out.reserve(serialized_size());
  Writer w(out);
  w.u32le(index());
  std::visit(Overload{
                 [&](const CreateFlow& m) {
                   w.u32le(m.flow_id);
                   put_string(w, m.host);
                   w.u16le(m.port);
                 },
                 [&](const CloseFlow& m) { w.u32le(m.flow_id); },
                 [&](const FlowCreated& m) {
                   w.u32le(m.flow_id);
                   w.u8(m.value ? 1 : 0);
                   if (m.value) w.u16le(*m.value);
                 },
                 [&](const FlowFailed& m) {
                   w.u32le(m.flow_id);
                   put_string(w, m.reason);
                 },
                 [&](const Keepalive& m) { w.u64le(m.timestamp_ms); },
                 [&](const Reserved5& m) { w.u64le(m.value); },
                 [&](const Reserved6& m) {
                   w.u32le(m.first);
                   w.u32le(m.second);
                 },
             },
             v_);
  return out;
}

Result<ControlMessage> ControlMessage::deserialize(ByteView in) {
  Reader r(in);
  // The Reader is local, so the caller never learns how many bytes the message used.
  return read_message(r);
}

}  // namespace kavlo::protocol
