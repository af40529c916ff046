// The device offloads' byte work: super-packets cut into segments, partial
// checksums finished, a flow's segments merged for one write; every packet
// checked against the tests' own checksum.

#include "platform/tun_offload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tcp_packets.hpp"

namespace kavlo::platform {
namespace {

using namespace test_packets;

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20, kCwr = 0x80;

// Returns the TCP payload: it skips the IP header and then the TCP header, whose length is the
// high nibble of TCP byte 12 times four. With the default options of 12 bytes that nibble is 8, so
// an IPv4 payload starts at 20 + 32 = 52. Only valid for TCP packets.
Bytes payload_of(ByteView p) {
  const size_t at = ip_header_len(p) + (p[ip_header_len(p) + 12] >> 4) * 4u;
  return Bytes(p.begin() + static_cast<std::ptrdiff_t>(at), p.end());
}

// Copies each packet of a PacketList into owned Bytes, so whole lists can be compared with
// EXPECT_EQ.
std::vector<Bytes> all(const PacketList& l) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < l.size(); ++i) out.emplace_back(l[i].begin(), l[i].end());
  return out;
}

// unpack turns coalesce_tcp's writes back into packets as the kernel would:
// a merged write's checksum is finished by hand and checked, then it is cut.
std::vector<Bytes> unpack(const PacketList& writes, size_t* merged = nullptr) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < writes.size(); ++i) {
    ByteView w = writes[i];
    const VnetHdr h = VnetHdr::parse(w);
    Bytes p(w.begin() + kVnetHdrLen, w.end());
    // A write without segmentation must carry no flags either: coalesce_tcp passes a lone packet
    // through untouched.
    if (h.gso_type == kGsoNone) {
      EXPECT_EQ(h.flags, 0) << "a packet alone goes as it came";
      out.push_back(std::move(p));
      continue;
    }
    if (merged) ++*merged;
    const size_t ihl = ip_header_len(p);
    // The header of a merged write must describe a partial TCP checksum at offset 16 from the IP
    // header's end, and a header length covering the IP and TCP headers.
    EXPECT_EQ(h.flags, kVnetNeedsCsum);
    EXPECT_EQ(h.gso_type, p[0] >> 4 == 6 ? kGsoTcpV6 : kGsoTcpV4);
    EXPECT_EQ(h.csum_start, ihl);
    EXPECT_EQ(h.csum_offset, 16);
    EXPECT_EQ(h.hdr_len, ihl + (p[ihl + 12] >> 4) * 4u);
    // The IP length fields are 16 bits, so no merged packet may exceed 65535 bytes.
    EXPECT_LE(p.size(), 65535u);
    // The field holds the pseudo header's sum; the rest is summed from csum_start on.
    EXPECT_EQ(be16(p, ihl + 16), pseudo_header_sum(p));
    // Finishes the checksum as a device would. The field already holds the pseudo header's sum, so
    // complementing the sum from csum_start onward gives the final value.
    set16(p, ihl + 16, ~ones_sum(ByteView(p).subspan(h.csum_start)) & 0xFFFF);
    expect_valid(p, "merged write " + std::to_string(i));
    PacketList cut;
    // A limit of 65535 means the cut follows gso_size alone and never an MTU.
    EXPECT_TRUE(split_offloaded(h, p, 65535, cut));
    for (auto& c : all(cut)) out.push_back(std::move(c));
  }
  return out;
}

// A super-packet as the kernel hands it over: full length, the pseudo header's sum in the checksum field.
std::pair<VnetHdr, Bytes> super_packet(const Tcp& t, uint16_t gso_size) {
  Bytes p = tcp(t);
  const size_t ihl = ip_header_len(p);
  // tcp() left a full checksum; replacing it with the pseudo header's sum gives the partial form
  // split_offloaded has to finish.
  set16(p, ihl + 16, pseudo_header_sum(p));
  VnetHdr h;
  h.flags = kVnetNeedsCsum;
  h.gso_type = t.v6 ? kGsoTcpV6 : kGsoTcpV4;
  // hdr_len spans the IP header and the TCP header with its options.
  h.hdr_len = static_cast<uint16_t>(ihl + 20 + t.options.size());
  h.gso_size = gso_size;
  h.csum_start = static_cast<uint16_t>(ihl);
  h.csum_offset = 16;
  return {h, p};
}

TEST(TunOffloadSplit, SuperPacketsBecomeValidSegments) {
  const struct {
    const char* name;
    bool v6;
    size_t payload;
    uint16_t gso_size;
    size_t max_packet;
    size_t expect_seg;  // payload per segment but the last
  } kCases[] = {
      {"IPv4, last shorter", false, 4000, 1348, 1400, 1348},
      {"IPv4, equal segments", false, 2696, 1348, 1400, 1348},
      {"IPv6, last shorter", true, 4000, 1328, 1400, 1328},
      {"segments beyond the MTU are cut smaller", false, 3000, 1448, 1000, 1000 - 52},
      {"IPv6 beyond the MTU", true, 3000, 1428, 1000, 1000 - 72},
      {"one segment", false, 500, 1348, 1400, 500},
      {"no payload", false, 0, 1348, 1400, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Tcp t;
    t.v6 = c.v6;
    t.payload = c.payload;
    t.seq = 0xFFFFF000;  // the sequence numbers wrap within the packet
    t.id = 0xFFFE;       // and so do the IPv4 IDs
    t.flags = kAck | kPsh | kFin | kCwr;
    auto [h, p] = super_packet(t, c.gso_size);
    PacketList out;
    ASSERT_TRUE(split_offloaded(h, p, c.max_packet, out));
    // Expects ceil(payload / segment) segments, or one when there is no payload. For example, 4000
    // over 1348 gives 3 segments of 1348, 1348 and 1304 bytes, and 2696 gives two equal ones.
    const size_t n = c.payload == 0 ? 1 : (c.payload + c.expect_seg - 1) / c.expect_seg;
    ASSERT_EQ(out.size(), n);
    Bytes joined;
    for (size_t i = 0; i < n; ++i) {
      ByteView s = out[i];
      expect_valid(s, "segment " + std::to_string(i));
      EXPECT_LE(s.size(), c.max_packet);
      const size_t ihl = ip_header_len(s);
      const bool last = i + 1 == n;
      EXPECT_EQ(payload_of(s).size(), last ? c.payload - i * c.expect_seg : c.expect_seg);
      // Each segment's sequence number is the super-packet's plus the payload that went before it.
      EXPECT_EQ(be32(s, ihl + 4), static_cast<uint32_t>(t.seq + i * c.expect_seg));
      if (!c.v6) {
        // IPv4 IDs rise by one per segment and wrap as uint16_t: with 0xFFFE, segment 2 gets ID 0.
        EXPECT_EQ(be16(s, 4), static_cast<uint16_t>(t.id + i));
      }
      const uint8_t flags = s[ihl + 13];
      // FIN and PSH may only appear on the last segment and CWR only on the first, while ACK stays
      // on all of them.
      EXPECT_EQ(bool(flags & kFin), last);
      EXPECT_EQ(bool(flags & kPsh), last);
      EXPECT_EQ(bool(flags & kCwr), i == 0);
      EXPECT_TRUE(flags & kAck);
      // Everything else of the headers is the super-packet's.
      EXPECT_EQ(be32(s, ihl + 8), t.ack);
      EXPECT_EQ(be16(s, ihl + 14), t.window);
      EXPECT_EQ(Bytes(s.begin() + ihl + 20, s.begin() + ihl + 20 + t.options.size()), t.options);
      auto body = payload_of(s);
      joined.insert(joined.end(), body.begin(), body.end());
    }
    // Joining the segments' payloads back together must give the original payload byte for byte.
    EXPECT_EQ(joined, payload_of(p));
  }
}

TEST(TunOffloadSplit, PartialChecksumsAreFinished) {
  struct Case {
    const char* name;
    Bytes packet;
    uint16_t offset;
  };
  Tcp v4, v6;
  v4.payload = 333;  // odd: the last byte is summed alone
  v6.v6 = true;
  // UDP keeps its checksum at offset 6 of its header and TCP at offset 16.
  const Case kCases[] = {{"UDP", udp4(101), 6}, {"TCP", tcp(v4), 16}, {"TCP over IPv6", tcp(v6), 16}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes p = c.packet;
    const size_t ihl = ip_header_len(p);
    // The valid checksum is swapped for the pseudo header's sum, so the equality check below
    // proves split_offloaded restored the exact value.
    set16(p, ihl + c.offset, pseudo_header_sum(p));
    VnetHdr h;
    h.flags = kVnetNeedsCsum;
    h.csum_start = static_cast<uint16_t>(ihl);
    h.csum_offset = c.offset;
    PacketList out;
    ASSERT_TRUE(split_offloaded(h, p, 1400, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(all(out)[0], c.packet);
    expect_valid(out[0], c.name);
    // Without the flag, the packet is taken as it is.
    PacketList plain;
    ASSERT_TRUE(split_offloaded(VnetHdr{}, c.packet, 1400, plain));
    EXPECT_EQ(all(plain)[0], c.packet);
  }
}

TEST(TunOffloadSplit, MalformedHeadersAndLengthsAreRefused) {
  Tcp t;
  t.payload = 3000;
  const auto [h4, p4] = super_packet(t, 1348);
  t.v6 = true;
  const auto [h6, p6] = super_packet(t, 1328);
  struct Case {
    const char* name;
    VnetHdr h;
    Bytes p;
    size_t max_packet = 1400;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, VnetHdr h, Bytes p, size_t max_packet = 1400) {
    cases.push_back({name, h, std::move(p), max_packet});
  };
  VnetHdr h = h4;
  h.gso_type = kGsoTcpV6;
  add("IPv4 packet, IPv6 segmentation", h, p4);
  h = h6;
  h.gso_type = kGsoTcpV4;
  add("IPv6 packet, IPv4 segmentation", h, p6);
  h = h4;
  h.gso_size = 0;
  add("segment size 0", h, p4);
  h = h4;
  h.gso_type = 5;  // UDP segmentation: never asked for
  add("another segmentation", h, p4);
  // 30 bytes hold the 20-byte IPv4 header but not the 32-byte TCP header.
  add("headers cut short", h4, Bytes(p4.begin(), p4.begin() + 30));
  add("IPv6 header cut short", h6, Bytes(p6.begin(), p6.begin() + 39));
  add("nothing at all", h4, {});
  // A limit of 52 is exactly the IPv4 and TCP headers (20 + 32), which leaves no room for any
  // payload.
  add("room for the headers only", h4, p4, 52);
  Bytes p = p4;
  // Byte 32 is TCP byte 12, the data offset: 4 words is 16 bytes, below the 20-byte minimum.
  p[32] = 0x40;  // TCP header of 16 bytes
  add("TCP data offset too small", h4, p);
  p = p4;
  p[32] = 0xF0;  // 60 bytes: past a 52-byte packet
  add("TCP data offset past the end", h4, Bytes(p.begin(), p.begin() + 52));
  p = p4;
  // An IHL of 4 means a 16-byte IPv4 header, below the 20-byte minimum.
  p[0] = 0x44;
  add("IPv4 header length too small", h4, p);
  p = p4;
  // An IHL of 15 means a 60-byte IP header, which leaves only 10 bytes of a 70-byte packet for
  // TCP.
  p[0] = 0x4F;
  add("IPv4 header length past the TCP header", h4, Bytes(p.begin(), p.begin() + 70));
  p = p4;
  p[6] |= 0x20;  // more fragments
  add("IPv4 fragment", h4, p);
  p = p4;
  // Protocol 17 is UDP.
  p[9] = 17;
  add("not TCP", h4, p);
  p = p6;
  p[6] = 0;  // a hop-by-hop options header first
  add("IPv6 extension header", h6, p);
  p = p4;
  // The high nibble carries the version, so 0x55 is neither 4 nor 6.
  p[0] = 0x55;
  add("IP version 5", h4, p);
  VnetHdr csum;
  csum.flags = kVnetNeedsCsum;
  csum.csum_start = 20;
  csum.csum_offset = 6;
  // udp4(0) is 28 bytes long, so a start of 28 leaves nothing to sum and no room for a field at
  // offset 6.
  csum.csum_start = 28;
  add("checksum start past the end", csum, udp4(0));
  csum.csum_start = 20;
  // Start 20 plus offset 200 lies far beyond the 38 bytes of udp4(10).
  csum.csum_offset = 200;
  add("checksum field past the end", csum, udp4(10));
  csum.csum_start = 0;
  csum.csum_offset = 0;
  add("empty packet", VnetHdr{}, {});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketList out;
    out.add(3);  // what was there stays, nothing is added
    EXPECT_FALSE(split_offloaded(c.h, c.p, c.max_packet, out));
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].size(), 3u);
  }
}

// A flow's run of segments, IDs and sequence numbers following each other.
std::vector<Bytes> flow(Tcp t, std::vector<size_t> sizes, uint8_t last_flags = 0) {
  // Each segment starts where the previous one ended: its sequence number advances by the payload
  // size, the fill continues the byte counter, and the ID rises by one. last_flags goes only on
  // the final segment.
  std::vector<Bytes> out;
  for (size_t i = 0; i < sizes.size(); ++i) {
    t.payload = sizes[i];
    if (i + 1 == sizes.size()) t.flags |= last_flags;
    out.push_back(tcp(t));
    t.seq += static_cast<uint32_t>(sizes[i]);
    t.fill = static_cast<uint8_t>(t.fill + sizes[i]);
    ++t.id;
  }
  return out;
}

// The views do not own their bytes, so the vector passed in must outlive them.
std::vector<ByteView> views(const std::vector<Bytes>& v) { return {v.begin(), v.end()}; }

TEST(TunOffloadCoalesce, AFlowsSegmentsBecomeOneWriteThatCutsBackToThem) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Tcp t;
    t.v6 = v6;
    // 4600 bytes from 0xFFFFFC00 carry the sequence numbers past 2^32, and the ID wraps from
    // 0xFFFF to 0 at the second segment.
    t.seq = 0xFFFFFC00;
    t.id = 0xFFFF;
    auto segs = flow(t, {1000, 1000, 1000, 1000, 600}, kPsh);
    PacketList writes;
    coalesce_tcp(views(segs), writes);
    ASSERT_EQ(writes.size(), 1u);
    const VnetHdr h = VnetHdr::parse(writes[0]);
    // The segment size is the first segment's payload, and the shorter last one rides behind it.
    EXPECT_EQ(h.gso_size, 1000);
    ByteView merged = writes[0].subspan(kVnetHdrLen);
    // The headers appear once: the first segment whole plus the other four payloads.
    EXPECT_EQ(merged.size(), segs[0].size() + 1000 * 3 + 600);
    // The last segment's PSH is carried onto the merged header.
    EXPECT_TRUE(merged[ip_header_len(merged) + 13] & kPsh);
    size_t merged_writes = 0;
    EXPECT_EQ(unpack(writes, &merged_writes), segs);
    EXPECT_EQ(merged_writes, 1u);
  }
}

TEST(TunOffloadCoalesce, FlowsInterleavedKeepTheirOrderAndOthersGoAlone) {
  Tcp a, b;
  b.sport = 40001;
  b.seq = 5;
  auto fa = flow(a, {1200, 1200, 1200});
  auto fb = flow(b, {1200, 700});
  const Bytes u = udp4(300);
  // The two flows differ only in source port, and a UDP datagram is mixed between them.
  const std::vector<Bytes> in = {fa[0], fb[0], u, fa[1], fb[1], fa[2]};
  PacketList writes;
  coalesce_tcp(views(in), writes);
  ASSERT_EQ(writes.size(), 3u);
  size_t merged = 0;
  // The expected result is flow a's merged run, then flow b's, then the UDP datagram alone, each
  // flow in its own order.
  const std::vector<Bytes> expect = {fa[0], fa[1], fa[2], fb[0], fb[1], u};
  EXPECT_EQ(unpack(writes, &merged), expect);
  EXPECT_EQ(merged, 2u);
}

TEST(TunOffloadCoalesce, WhatIsNotProvablySafeGoesAsItCame) {
  Tcp t;
  const struct {
    const char* name;
    void (*first)(Tcp&);
    void (*second)(Tcp&);
    void (*spoil)(Bytes&);  // after the checksums
  } kCases[] = {
      {"a gap in the sequence", nullptr, [](Tcp& s) { s.seq += 1; }, nullptr},
      {"another ACK number", nullptr, [](Tcp& s) { s.ack += 1; }, nullptr},
      {"another window", nullptr, [](Tcp& s) { s.window = 9; }, nullptr},
      {"another timestamp", nullptr, [](Tcp& s) { s.options[11] = 3; }, nullptr},
      {"a longer second segment", nullptr, [](Tcp& s) { s.payload = 1001; }, nullptr},
      {"PSH before the last", [](Tcp& f) { f.flags |= kPsh; }, nullptr, nullptr},
      {"FIN", nullptr, [](Tcp& s) { s.flags |= kFin; }, nullptr},
      {"SYN", nullptr, [](Tcp& s) { s.flags |= kSyn; }, nullptr},
      {"RST", nullptr, [](Tcp& s) { s.flags |= kRst; }, nullptr},
      {"URG", nullptr, [](Tcp& s) { s.flags |= kUrg; }, nullptr},
      {"CWR", nullptr, [](Tcp& s) { s.flags |= kCwr; }, nullptr},
      {"no ACK", [](Tcp& f) { f.flags = 0; }, [](Tcp& s) { s.flags = 0; }, nullptr},
      {"no payload", nullptr, [](Tcp& s) { s.payload = 0; }, nullptr},
      {"IPv4 options", [](Tcp& f) { f.ip_options = {1, 1, 1, 0}; }, [](Tcp& s) { s.ip_options = {1, 1, 1, 0}; },
       nullptr},
      {"IPv4 fragments", [](Tcp& f) { f.frag = 0x2000; }, [](Tcp& s) { s.frag = 0x0010; }, nullptr},
      {"IPv4 IDs not one apart", nullptr, [](Tcp& s) { s.id += 1; }, nullptr},
      {"another port", nullptr, [](Tcp& s) { s.dport += 1; }, nullptr},
      {"another address", nullptr, [](Tcp& s) { s.src_last = 3; }, nullptr},
      {"a bad TCP checksum", nullptr, nullptr, [](Bytes& p) { p.back() ^= 1; }},
      {"a bad IPv4 header checksum", nullptr, nullptr, [](Bytes& p) { p[10] ^= 1; }},
      {"another TTL", nullptr, nullptr,
       [](Bytes& p) {
         // Byte 8 is the TTL; recomputing the checksums keeps them valid, so only the differing
         // field can stop the merge.
         p[8] = 3;
         fill_checksums(p);
       }},
      {"another ECN mark", nullptr, nullptr,
       [](Bytes& p) {
         // Byte 1 holds the ECN bits; the checksums are refilled so the mark alone differs.
         p[1] = 3;
         fill_checksums(p);
       }},
      {"padding after the IPv4 packet", nullptr, nullptr, [](Bytes& p) { p.push_back(0); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Tcp f = t;
    if (c.first) c.first(f);
    Tcp s = f;
    // By default the second segment follows the first exactly: the next sequence number, the next
    // ID, and PSH only on the last. Each case then changes a single thing.
    s.seq = f.seq + static_cast<uint32_t>(f.payload);
    s.id = static_cast<uint16_t>(f.id + 1);
    s.flags = f.flags & ~kPsh;
    if (c.second) c.second(s);
    std::vector<Bytes> in = {tcp(f), tcp(s)};
    // Spoiling happens after tcp() filled the checksums, so a broken checksum survives into the
    // input.
    if (c.spoil) c.spoil(in[1]);
    PacketList writes;
    coalesce_tcp(views(in), writes);
    size_t merged = 0;
    // Refusal means both packets come out unchanged and in order, with no merged write among them.
    EXPECT_EQ(unpack(writes, &merged), in);
    EXPECT_EQ(merged, 0u);
  }
}

TEST(TunOffloadCoalesce, ARefusedSegmentEndsTheRun) {
  // The middle one is spoilt: its followers must not go before it.
  auto segs = flow(Tcp{}, {1000, 1000, 1000, 1000});
  // Byte 60 is the ninth payload byte after 52 header bytes; flipping it breaks only the TCP
  // checksum.
  segs[1][60] ^= 0xFF;
  PacketList writes;
  coalesce_tcp(views(segs), writes);
  size_t merged = 0;
  EXPECT_EQ(unpack(writes, &merged), segs);
  // Three writes are expected: the first segment alone, the spoilt one alone, and the last two
  // merged.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(merged, 1u);  // the last two, behind the spoilt one
  EXPECT_EQ(VnetHdr::parse(writes[2]).gso_type, kGsoTcpV4);
}

TEST(TunOffloadCoalesce, AMergedWriteStaysWithinTheIpLength) {
  // 52 header bytes plus 65 payloads of 1000 make 65052 bytes, and a 66th payload would pass
  // 65535, so 100 segments need at least two writes.
  auto segs = flow(Tcp{}, std::vector<size_t>(100, 1000));
  PacketList writes;
  coalesce_tcp(views(segs), writes);
  ASSERT_EQ(writes.size(), 2u);
  for (size_t i = 0; i < writes.size(); ++i) EXPECT_LE(writes[i].size(), kVnetHdrLen + 65535);
  EXPECT_EQ(unpack(writes), segs);
}

TEST(TunOffloadChecksum, MatchesTheObviousSum) {
  Bytes b;
  for (size_t n = 0; n < 300; ++n) {
    SCOPED_TRACE(n);
    // Every length from 0 to 299 is checked, odd ones included, against the complement of the
    // word-by-word sum.
    EXPECT_EQ(checksum(b), ~ones_sum(b) & 0xFFFF);
    b.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
  // 4000 bytes of 0xFF force the carries to fold again and again.
  EXPECT_EQ(checksum(Bytes(4000, 0xFF)), ~ones_sum(Bytes(4000, 0xFF)) & 0xFFFF);
}

}  // namespace
}  // namespace kavlo::platform
