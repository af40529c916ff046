#pragma once
// Hand-built IPv4 and IPv6 TCP and UDP packets for the offload tests, and an
// Internet checksum of the tests' own to check them by.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/bytes.hpp"

namespace kavlo::platform::test_packets {

inline uint16_t be16(ByteView p, size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }
inline uint32_t be32(ByteView p, size_t at) { return uint32_t{be16(p, at)} << 16 | be16(p, at + 2); }
inline void set16(Bytes& p, size_t at, uint32_t v) {
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}
inline void set32(Bytes& p, size_t at, uint32_t v) {
  set16(p, at, v >> 16);
  set16(p, at + 2, v & 0xFFFF);
}

// ones_sum adds big-endian 16-bit words one by one, the slow obvious way.
inline uint32_t ones_sum(ByteView b, uint32_t sum = 0) {
  for (size_t i = 0; i < b.size(); i += 2) {
    sum += static_cast<uint32_t>(b[i] << 8 | (i + 1 < b.size() ? b[i + 1] : 0));
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return sum;
}

inline size_t ip_header_len(ByteView p) { return p[0] >> 4 == 6 ? 40 : (p[0] & 0x0F) * 4u; }

// pseudo_header_sum is the sum of the TCP/UDP pseudo header.
inline uint32_t pseudo_header_sum(ByteView p) {
  const bool v6 = p[0] >> 4 == 6;
  const size_t ihl = ip_header_len(p);
  const size_t len = p.size() - ihl;
  Bytes pseudo;
  if (v6) {
    pseudo.assign(p.begin() + 8, p.begin() + 40);
    pseudo.insert(pseudo.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), 0, 0, 0,
                                 p[6]});
  } else {
    pseudo.assign(p.begin() + 12, p.begin() + 20);
    pseudo.insert(pseudo.end(), {0, p[9], uint8_t(len >> 8), uint8_t(len)});
  }
  return ones_sum(pseudo);
}

// transport_sum is the pseudo header's sum plus the transport's, checksum field included.
inline uint32_t transport_sum(ByteView p) { return ones_sum(p.subspan(ip_header_len(p)), pseudo_header_sum(p)); }

// expect_valid checks lengths and checksums of an IPv4 or IPv6 TCP or UDP packet.
inline void expect_valid(ByteView p, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_GE(p.size(), 20u);
  if (p[0] >> 4 == 4) {
    EXPECT_EQ(be16(p, 2), p.size());
    EXPECT_EQ(ones_sum(p.first(ip_header_len(p))), 0xFFFFu) << "IPv4 header checksum";
  } else {
    ASSERT_GE(p.size(), 40u);
    EXPECT_EQ(be16(p, 4) + 40u, p.size());
  }
  EXPECT_EQ(transport_sum(p), 0xFFFFu) << "transport checksum";
}

// fill_checksums sets the IPv4 header's and the transport's checksums.
inline void fill_checksums(Bytes& p) {
  const size_t ihl = ip_header_len(p);
  const uint8_t proto = p[0] >> 4 == 6 ? p[6] : p[9];
  const size_t field = ihl + (proto == 17 ? 6 : 16);
  if (p[0] >> 4 == 4) {
    set16(p, 10, 0);
    set16(p, 10, ~ones_sum(ByteView(p).first(ihl)) & 0xFFFF);
  }
  set16(p, field, 0);
  uint16_t sum = ~transport_sum(p) & 0xFFFF;
  if (proto == 17 && sum == 0) sum = 0xFFFF;
  set16(p, field, sum);
}

// timestamps is a TCP option block: NOP NOP timestamps.
inline Bytes timestamps() { return Bytes{1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}; }

struct Tcp {
  bool v6 = false;
  uint8_t src_last = 2, dst_last = 1;  // the addresses' last bytes
  uint16_t sport = 40000, dport = 5201;
  uint32_t seq = 1000, ack = 77;
  uint8_t flags = 0x10;  // ACK
  uint16_t window = 512;
  uint16_t id = 100;
  Bytes options = timestamps();
  Bytes ip_options;        // IPv4 only
  uint16_t frag = 0x4000;  // DF
  size_t payload = 1000;
  uint8_t fill = 0;  // payload byte i is fill + i
};

// tcp builds the packet with valid checksums.
inline Bytes tcp(const Tcp& t) {
  const size_t ihl = t.v6 ? 40 : 20 + t.ip_options.size();
  const size_t thl = 20 + t.options.size();
  Bytes p(ihl + thl + t.payload);
  if (t.v6) {
    p[0] = 0x60;
    set16(p, 4, static_cast<uint32_t>(thl + t.payload));
    p[6] = 6;
    p[7] = 64;
    p[8] = 0xFD;
    p[23] = t.src_last;
    p[24] = 0xFD;
    p[39] = t.dst_last;
  } else {
    p[0] = static_cast<uint8_t>(0x40 | ihl / 4);
    set16(p, 2, static_cast<uint32_t>(p.size()));
    set16(p, 4, t.id);
    set16(p, 6, t.frag);
    p[8] = 64;
    p[9] = 6;
    p[12] = 198, p[13] = 18, p[14] = 0, p[15] = t.src_last;
    p[16] = 198, p[17] = 18, p[18] = 0, p[19] = t.dst_last;
    std::copy(t.ip_options.begin(), t.ip_options.end(), p.begin() + 20);
  }
  set16(p, ihl, t.sport);
  set16(p, ihl + 2, t.dport);
  set32(p, ihl + 4, t.seq);
  set32(p, ihl + 8, t.ack);
  p[ihl + 12] = static_cast<uint8_t>(thl / 4 << 4);
  p[ihl + 13] = t.flags;
  set16(p, ihl + 14, t.window);
  std::copy(t.options.begin(), t.options.end(), p.begin() + static_cast<std::ptrdiff_t>(ihl + 20));
  for (size_t i = 0; i < t.payload; ++i) p[ihl + thl + i] = static_cast<uint8_t>(t.fill + i);
  fill_checksums(p);
  return p;
}

// udp4 builds an IPv4 UDP datagram with valid checksums.
inline Bytes udp4(size_t payload) {
  Bytes p(28 + payload);
  p[0] = 0x45;
  set16(p, 2, static_cast<uint32_t>(p.size()));
  p[8] = 64;
  p[9] = 17;
  p[12] = 198, p[13] = 18, p[14] = 0, p[15] = 2;
  p[16] = 198, p[17] = 18, p[18] = 0, p[19] = 1;
  set16(p, 20, 5353);
  set16(p, 22, 53);
  set16(p, 24, static_cast<uint32_t>(8 + payload));
  for (size_t i = 0; i < payload; ++i) p[28 + i] = static_cast<uint8_t>(i * 7);
  fill_checksums(p);
  return p;
}

}  // namespace kavlo::platform::test_packets
