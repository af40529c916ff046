// PaddedFrame, MuxFrame and TargetAddressFrame.
#include <gtest/gtest.h>

#include <set>

#include "core/protocol/mux_frame.hpp"
#include "core/protocol/padding.hpp"
#include "core/protocol/target_address.hpp"
#include "core/protocol/testing_vectors.hpp"

namespace kavlo::protocol {
namespace {

using namespace testing;

// A record fixes only the frame's leading bytes, while the padding after them varies from call to
// call. So each record is framed 50 times, each frame may run at most 64 bytes past the prefix,
// and each must decode back to the same data.
TEST(PadFrame, PrefixAndDataMatchVectorsWithBoundedPadding) {
  const auto vectors = load_vectors("binary_vectors.txt", "padded");
  ASSERT_FALSE(vectors.empty());
  for (auto v : vectors) {
    SCOPED_TRACE(v["comment"]);
    const Bytes data = unhex(v["data"]);
    const Bytes prefix = unhex(v["prefix"]);
    for (int i = 0; i < 50; ++i) {
      auto f = pad_frame(data);
      ASSERT_TRUE(f);
      ASSERT_GE(f->size(), prefix.size());
      ASSERT_LE(f->size(), prefix.size() + 64);
      EXPECT_EQ(hex(ByteView(*f).first(prefix.size())), v["prefix"]);
      auto back = decode_length_prefixed_frame(*f);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, data);
    }
  }
}

TEST(PadFrame, PaddingLengthCoversZeroToSixtyFour) {
  // 65 equally likely counts: 5000 draws miss one with odds near e^-77.
  std::set<size_t> seen;
  // With empty data the frame is the 2-byte length prefix plus padding, so size minus 2 is the
  // padding length.
  for (int i = 0; i < 5000; ++i) seen.insert(pad_frame(Bytes{})->size() - 2);
  // All 65 counts from 0 to 64 must appear, and the two ends are checked so that a shifted range
  // such as 1 to 65 also fails.
  EXPECT_EQ(seen.size(), 65u);
  EXPECT_EQ(*seen.begin(), 0u);
  EXPECT_EQ(*seen.rbegin(), 64u);
}

TEST(PadFrame, RefusesDataItsPrefixCannotState) {
  // The length prefix holds 16 bits, so 65535 bytes is the most it can state, and 65536 is refused
  // with both numbers in the error.
  EXPECT_TRUE(pad_frame(Bytes(65535, 1)));
  auto r = pad_frame(Bytes(65536, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FrameError::frame_too_large(65536, 65535));
  // Two parts count together.
  EXPECT_TRUE(pad_frame(Bytes(6, 1), Bytes(65529, 1)));
  EXPECT_EQ(pad_frame(Bytes(6, 1), Bytes(65530, 1)).error(), FrameError::frame_too_large(65536, 65535));
}

TEST(PadFrame, TwoPartsPadTheirConcatenation) {
  auto f = pad_frame(to_bytes("head"), to_bytes("data"));
  ASSERT_TRUE(f);
  // 0008 is the big-endian length of the 8 joined bytes.
  EXPECT_EQ(hex(ByteView(*f).first(2)), "0008");
  EXPECT_EQ(decode_length_prefixed_frame(*f).value(), to_bytes("headdata"));
}

TEST(DecodeLengthPrefixedFrame, ReturnsDataAndIgnoresPadding) {
  for (auto v : load_vectors("binary_vectors.txt", "unpad")) {
    SCOPED_TRACE(v["comment"]);
    // Bytes after the stated data length are padding and are dropped.
    auto d = decode_length_prefixed_frame(unhex(v["frame"]));
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(hex(*d), v["data"]);
  }
}

TEST(DecodeLengthPrefixedFrame, RejectsShortFrames) {
  // Under two bytes there is no length to read. Otherwise the stated length is compared with what
  // follows the prefix: 0x0005 followed by only "AB" gives real_len=5, available=2.
  const struct {
    Bytes in;
    const char* error;
  } kCases[] = {
      {{}, "Frame too short for length prefix: 0 bytes"},
      {{0x05}, "Frame too short for length prefix: 1 bytes"},
      {{0x00, 0x05, 0x41, 0x42}, "Frame truncated: real_len=5, available=2"},
      {{0xFF, 0xFF}, "Frame truncated: real_len=65535, available=0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    auto r = decode_length_prefixed_frame(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(MuxFrame, MatchesIndependentVectors) {
  const auto vectors = load_vectors("binary_vectors.txt", "mux");
  ASSERT_FALSE(vectors.empty());
  for (auto v : vectors) {
    SCOPED_TRACE(v["comment"]);
    // The record gives flow as decimal text and payload as hex.
    const MuxFrame f{static_cast<uint32_t>(std::stoul(v["flow"])), unhex(v["payload"])};
    auto wire = encode_mux_frame(f);
    ASSERT_TRUE(wire);
    EXPECT_EQ(hex(*wire), v["wire"]);
    auto back = decode_mux_frame(unhex(v["wire"]));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, f);
  }
}

TEST(MuxFrame, EncodeStopsAtSixteenBitLength) {
  // The decode cases show a 6-byte header, a 4-byte big-endian flow id and a 2-byte length, so the
  // largest payload makes 65535 + 6 = 65541 bytes.
  auto max = encode_mux_frame(1, Bytes(65535, 0xAB));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->size(), 65541u);
  auto over = encode_mux_frame(1, Bytes(65536, 0xAB));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "Frame payload too large: 65536 bytes (max: 65535)");
}

TEST(MuxFrame, DecodeReportsShortfallAndIgnoresTrailingBytes) {
  // incomplete_data states the bytes needed against the bytes present. Until the header is whole
  // the need is 6. With length 8 and four payload bytes it is 6 + 8 = 14, with 10 given.
  const struct {
    const char* name;
    Bytes in;
    size_t expected, actual;
  } kCases[] = {
      {"empty", {}, 6, 0},
      {"5 bytes", {0, 0, 0, 1, 0}, 6, 5},
      {"length 8, 4 present", {0, 0, 0, 1, 0, 8, 1, 2, 3, 4}, 14, 10},
      {"length 65535, none present", {0, 0, 0, 1, 0xFF, 0xFF}, 65541, 6},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = decode_mux_frame(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), FrameError::incomplete_data(c.expected, c.actual));
  }
  // Length 2 takes "hi", and the trailing "xy" belongs to no frame and is not an error.
  auto f = decode_mux_frame(Bytes{0, 0, 0, 2, 0, 2, 'h', 'i', 'x', 'y'});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->flow_id, 2u);
  EXPECT_EQ(f->payload, to_bytes("hi"));
}

TEST(TargetAddressFrame, MatchesIndependentVectors) {
  const auto vectors = load_vectors("binary_vectors.txt", "target");
  ASSERT_FALSE(vectors.empty());
  for (auto v : vectors) {
    SCOPED_TRACE(v["target"]);
    // parse reads host:port text, the recorded hex checks encode, and decoding the encoder's own
    // output must give back the parsed frame.
    auto t = TargetAddressFrame::parse(v["target"]);
    ASSERT_TRUE(t) << t.error().message();
    auto wire = t->encode();
    ASSERT_TRUE(wire);
    EXPECT_EQ(hex(*wire), v["wire"]);
    auto back = TargetAddressFrame::decode(*wire);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, *t);
  }
}

TEST(TargetAddressFrame, ParseRejectsBadTargets) {
  // The error echoes the text after the split. "[::1]" shows "1]", so the split is at the last
  // colon, and brackets get no special meaning.
  const struct {
    std::string target;
    const char* error;
  } kCases[] = {
      {"example.com", "Invalid target address format, expected host:port"},
      {"example.com:", "Invalid port number: "},
      {"example.com:+", "Invalid port number: +"},
      {"example.com:65536", "Invalid port number: 65536"},
      {"example.com:-1", "Invalid port number: -1"},
      {"example.com: 80", "Invalid port number:  80"},
      {"[::1]", "Invalid port number: 1]"},
      {"example.com:99999999999999999999", "Invalid port number: 99999999999999999999"},
      {std::string(256, 'a') + ":80", "Hostname too long"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    auto r = TargetAddressFrame::parse(c.target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A frame built directly skips parse, so encode applies the 256-byte host limit on its own.
  const TargetAddressFrame too_long{std::string(256, 'a'), 1};
  EXPECT_EQ(too_long.encode().error().message(), "Hostname too long");
}

TEST(TargetAddressFrame, DecodeRejectsTruncatedAndOverlongFrames) {
  const Bytes good = *TargetAddressFrame{"ab", 80}.encode();
  // Every proper prefix of a valid encoding must fail, and so must the encoding with one extra
  // byte. Unlike decode_mux_frame, this decode wants the exact length.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(TargetAddressFrame::decode(ByteView(good).first(n)));
  }
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(TargetAddressFrame::decode(longer));
}

}  // namespace
}  // namespace kavlo::protocol
