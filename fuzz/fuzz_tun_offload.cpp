// The device offloads' cutting and merging on arbitrary bytes (the packets
// written to the device come from the server). The input is a virtio_net_hdr
// and a packet for split_offloaded, then packets for coalesce_tcp, each after
// a two-byte length. Every segment cut from a super-packet fits the limit and
// has valid checksums; every merged write cuts back into exactly the packets
// it was made of, and every other write is its packet unchanged.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include "platform/tun_offload.hpp"

namespace {

using namespace kavlo;
using namespace kavlo::platform;

uint16_t be16(ByteView p, size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }

// sum is the one's-complement sum, word by word.
uint32_t sum(ByteView b, uint32_t s = 0) {
  for (size_t i = 0; i < b.size(); i += 2) {
    s += static_cast<uint32_t>(b[i] << 8 | (i + 1 < b.size() ? b[i + 1] : 0));
    s = (s & 0xFFFF) + (s >> 16);
  }
  return s;
}

// tcp_valid: the segment's IPv4 header and TCP checksums hold.
bool tcp_valid(ByteView p) {
  const bool v6 = p[0] >> 4 == 6;
  const size_t ihl = v6 ? 40 : (p[0] & 0x0F) * 4u;
  const size_t len = p.size() - ihl;
  Bytes pseudo;
  if (v6) {
    pseudo.assign(p.begin() + 8, p.begin() + 40);
    pseudo.insert(pseudo.end(), {0, 0, uint8_t(len >> 8), uint8_t(len), 0, 0, 0, 6});
  } else {
    if (sum(p.first(ihl)) != 0xFFFF || be16(p, 2) != p.size()) return false;
    pseudo.assign(p.begin() + 12, p.begin() + 20);
    pseudo.insert(pseudo.end(), {0, 6, uint8_t(len >> 8), uint8_t(len)});
  }
  return sum(p.subspan(ihl), sum(pseudo)) == 0xFFFF;
}

// without_checksums: a valid checksum may be written as either zero of one's complement.
Bytes without_checksums(ByteView p) {
  Bytes b(p.begin(), p.end());
  const size_t ihl = b[0] >> 4 == 6 ? 40 : (b[0] & 0x0F) * 4u;
  if (ihl == 20) b[10] = b[11] = 0;
  b[ihl + 16] = b[ihl + 17] = 0;
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kVnetHdrLen + 3) return 0;
  ByteView in(data, size);
  const VnetHdr hdr = VnetHdr::parse(in);
  const size_t max_packet = 40 + size_t{be16(in, kVnetHdrLen)} % 1500;
  const size_t first_len = std::min<size_t>(in[kVnetHdrLen + 2], size - kVnetHdrLen - 3) * 4;
  ByteView rest = in.subspan(kVnetHdrLen + 3);
  ByteView packet = rest.first(std::min(first_len, rest.size()));
  rest = rest.subspan(packet.size());

  PacketList cut;
  const bool ok = split_offloaded(hdr, packet, max_packet, cut);
  if (!ok && !cut.empty()) abort();
  const uint8_t gso = hdr.gso_type & ~kGsoEcn;
  if (ok && (gso == kGsoTcpV4 || gso == kGsoTcpV6)) {
    for (size_t i = 0; i < cut.size(); ++i)
      if (cut[i].size() > max_packet || !tcp_valid(cut[i])) abort();
  }

  std::vector<ByteView> packets;
  while (rest.size() >= 2) {
    const size_t n = std::min<size_t>(be16(rest, 0), rest.size() - 2);
    packets.push_back(rest.subspan(2, n));
    rest = rest.subspan(2 + n);
  }
  for (size_t i = 0; i < cut.size(); ++i) packets.push_back(cut[i]);
  PacketList writes;
  coalesce_tcp(packets, writes);
  // What came out, as packets, against what went in, both as multisets.
  std::map<Bytes, int> balance;
  for (ByteView p : packets) ++balance[Bytes(p.begin(), p.end())];
  for (size_t i = 0; i < writes.size(); ++i) {
    ByteView w = writes[i];
    if (w.size() < kVnetHdrLen) abort();
    const VnetHdr h = VnetHdr::parse(w);
    ByteView p = w.subspan(kVnetHdrLen);
    if (h.gso_type == kGsoNone) {
      if (h.flags != 0) abort();
      --balance[Bytes(p.begin(), p.end())];
      continue;
    }
    if (p.size() > 65535) abort();
    PacketList back;
    if (!split_offloaded(h, p, 65535, back) || back.size() < 2) abort();
    for (size_t k = 0; k < back.size(); ++k) {
      if (!tcp_valid(back[k])) abort();
      bool found = false;
      for (auto& [bytes, count] : balance) {
        if (count > 0 && bytes.size() == back[k].size() && without_checksums(bytes) == without_checksums(back[k])) {
          --count;
          found = true;
          break;
        }
      }
      if (!found) abort();
    }
  }
  for (auto& [bytes, count] : balance)
    if (count != 0) abort();
  return 0;
}
