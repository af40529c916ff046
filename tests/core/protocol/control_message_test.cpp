/*
 * Tests ControlMessage's binary form in four ways. First, vector records are rebuilt into
 * messages, which must serialize to the recorded hex and read back equal. Second, each variant's
 * encoded size is fixed. Third, malformed inputs must fail with exact error text. Fourth, bytes
 * after a complete message are ignored. from_vector turns a record's string fields into a variant,
 * using num for decimal fields and text for hex-encoded strings.
 */
#include "core/protocol/control_message.hpp"

#include <gtest/gtest.h>

#include "core/protocol/testing_vectors.hpp"

namespace kavlo::protocol {
namespace {

using namespace testing;
using CM = ControlMessage;

// std::stoull throws on a field that is not a number, which fails the test instead of reading
// zero.
uint64_t num(Vector& v, const char* k) { return std::stoull(v[k]); }
// String fields are kept as hex in the records, so a host or reason can carry any byte.
std::string text(Vector& v, const char* k) {
  const Bytes b = unhex(v[k]);
  return std::string(b.begin(), b.end());
}

// Chooses the variant by the record's variant name, and any name not matched builds Reserved6.
ControlMessage from_vector(Vector& v) {
  const std::string& name = v["variant"];
  const auto flow = static_cast<uint32_t>(num(v, "flow_id"));
  if (name == "CreateFlow") return CM::CreateFlow{flow, text(v, "host"), static_cast<uint16_t>(num(v, "port"))};
  if (name == "CloseFlow") return CM::CloseFlow{flow};
  if (name == "FlowCreated") {
    // A value of "-" marks a FlowCreated without its optional value.
    if (v["value"] == "-") return CM::FlowCreated{flow, std::nullopt};
    return CM::FlowCreated{flow, static_cast<uint16_t>(num(v, "value"))};
  }
  if (name == "FlowFailed") return CM::FlowFailed{flow, text(v, "reason")};
  if (name == "Keepalive") return CM::Keepalive{num(v, "timestamp_ms")};
  if (name == "Reserved5") return CM::Reserved5{num(v, "value")};
  return CM::Reserved6{static_cast<uint32_t>(num(v, "first")), static_cast<uint32_t>(num(v, "second"))};
}

TEST(ControlMessage, MatchesIndependentVectors) {
  const auto vectors = load_vectors("binary_vectors.txt", "control");
  ASSERT_FALSE(vectors.empty());
  for (auto v : vectors) {
    SCOPED_TRACE(v["comment"]);
    // from_vector reads flow_id for every variant, so records that carry none get 0 before the
    // call.
    if (!v.count("flow_id")) v["flow_id"] = "0";
    const ControlMessage m = from_vector(v);
    auto wire = m.serialize();
    ASSERT_TRUE(wire);
    EXPECT_EQ(hex(*wire), v["wire"]);
    // serialized_size must predict the real encoded length exactly.
    EXPECT_EQ(wire->size(), m.serialized_size());
    // Decoding starts from the recorded hex, not from this encoder's output, so a writer and
    // reader that share one mistake still fail.
    auto back = ControlMessage::deserialize(unhex(v["wire"]));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, m);
  }
}

TEST(ControlMessage, EncodedSizes) {
  // Worked sizes: a 4-byte variant index plus a 4-byte flow id gives CloseFlow 8. FlowCreated adds
  // a 1-byte tag (9) and a 2-byte value when present (11). CreateFlow adds an 8-byte length, the
  // host and a 2-byte port, so 18 + 11 for "example.com". FlowFailed is 16 plus the reason.
  // Keepalive and Reserved5 are index plus 8 bytes, and Reserved6 is index plus two 4-byte fields,
  // 12 each.
  const struct {
    ControlMessage m;
    size_t size;
  } kCases[] = {
      {CM::CreateFlow{1, "example.com", 443}, 18 + 11},
      {CM::CloseFlow{5}, 8},
      {CM::FlowCreated{1, std::nullopt}, 9},
      {CM::FlowCreated{1, 7}, 11},
      {CM::FlowFailed{1, "no"}, 16 + 2},
      {CM::Keepalive{1}, 12},
      {CM::Reserved5{1}, 12},
      {CM::Reserved6{1, 2}, 12},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.m.index());
    EXPECT_EQ(c.m.serialize()->size(), c.size);
  }
  // Both fields are little-endian: index 1, then flow id 5, four bytes each.
  EXPECT_EQ(hex(*ControlMessage(CM::CloseFlow{5}).serialize()), "0100000005000000");
}

TEST(ControlMessage, RejectsMalformedInput) {
  // A short read reports this same text whichever field it falls in.
  const std::string eof = "io error: unexpected end of file";
  // Builds the little-endian 8-byte length that precedes a string on the wire.
  auto le64 = [](uint64_t v) {
    Bytes b;
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Variant index 0 (CreateFlow) and 3 (FlowFailed), each followed by flow id 1, as the fixed
  // start of the string cases.
  const Bytes create_hdr{0, 0, 0, 0, 1, 0, 0, 0};
  const Bytes failed_hdr{3, 0, 0, 0, 1, 0, 0, 0};
  // Index 7 is one past the last variant, 0 to 6. A host length of 2^64-1 with three bytes present
  // must still end as end of file, like a length of 5. 0xED 0xA0 0x80 encodes a surrogate, which
  // UTF-8 forbids, so the error points at index 0.
  const struct {
    const char* name;
    Bytes in;
    std::string error;
  } kCases[] = {
      {"empty", {}, eof},
      {"index cut short", {1, 0, 0}, eof},
      {"index 7", {7, 0, 0, 0}, "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {"index u32 max", {0xFF, 0xFF, 0xFF, 0xFF}, "invalid value: integer `4294967295`, expected variant index 0 <= i < 7"},
      {"CloseFlow without flow", {1, 0, 0, 0, 5, 0, 0}, eof},
      {"FlowCreated tag 2", {2, 0, 0, 0, 1, 0, 0, 0, 2}, "tag for enum is not valid, found 2"},
      {"FlowCreated value cut", {2, 0, 0, 0, 1, 0, 0, 0, 1, 0x90}, eof},
      {"FlowCreated without tag", {2, 0, 0, 0, 1, 0, 0, 0}, eof},
      {"CreateFlow host longer than input", cat({create_hdr, le64(5), to_bytes("abc")}), eof},
      {"CreateFlow huge host length", cat({create_hdr, le64(~uint64_t{0}), to_bytes("abc")}), eof},
      {"CreateFlow without port", cat({create_hdr, le64(3), to_bytes("abc"), {1}}), eof},
      {"FlowFailed bad continuation", cat({failed_hdr, le64(3), {'a', 0xC3, 0x28}}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"FlowFailed cut sequence", cat({failed_hdr, le64(3), {'a', 'b', 0xE2}}),
       "string is not valid utf8: incomplete utf-8 byte sequence from index 2"},
      {"CreateFlow surrogate", cat({create_hdr, le64(3), {0xED, 0xA0, 0x80}, {80, 0}}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"CreateFlow bad third byte", cat({create_hdr, le64(4), {'x', 0xE2, 0x82, 'y'}, {80, 0}}),
       "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 1"},
      {"Reserved6 cut", {6, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0}, eof},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = ControlMessage::deserialize(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ControlMessage, IgnoresBytesAfterTheMessage) {
  // The two 0xEE bytes after the 8-byte CloseFlow stay unread, because deserialize does not
  // require the whole input to be used.
  auto m = ControlMessage::deserialize(Bytes{1, 0, 0, 0, 5, 0, 0, 0, 0xEE, 0xEE});
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, ControlMessage(CM::CloseFlow{5}));
}

}  // namespace
}  // namespace kavlo::protocol
