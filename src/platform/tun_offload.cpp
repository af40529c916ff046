#include "platform/tun_offload.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

namespace kavlo::platform {
namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpAck = 0x10, kTcpCwr = 0x80;
constexpr size_t kUdpChecksumOffset = 6;
constexpr size_t kMaxIpLength = 65535;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// The one's-complement sum is the same in any byte order up to a final swap
// (RFC 1071), so words are added as the machine loads them; pieces summed
// apart and added must each start at an even offset of the whole.
uint64_t sum_words(const uint8_t* p, size_t n) {
  uint64_t s = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    s += (w & 0xFFFFFFFF) + (w >> 32);
  }
  if (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    s += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    s += w;
    p += 2;
    n -= 2;
  }
  if (n) s += std::endian::native == std::endian::little ? uint64_t{p[0]} : uint64_t{p[0]} << 8;
  return s;
}

// fold turns a sum of machine-order words into the big-endian 16-bit sum.
uint16_t fold(uint64_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  auto v = static_cast<uint16_t>(s);
  if constexpr (std::endian::native == std::endian::little) v = static_cast<uint16_t>(v << 8 | v >> 8);
  return v;
}

// pseudo_sum is the sum of the TCP/UDP pseudo header of `ip` for `length` bytes of transport.
uint64_t pseudo_sum(const uint8_t* ip, bool v6, uint8_t proto, size_t length) {
  uint8_t tail[8] = {};
  if (v6) {
    put32(tail, static_cast<uint32_t>(length));
    tail[7] = proto;
    return sum_words(ip + 8, 32) + sum_words(tail, 8);
  }
  tail[1] = proto;
  put16(tail + 2, static_cast<uint16_t>(length));
  return sum_words(ip + 12, 8) + sum_words(tail, 4);
}

void set_ipv4_checksum(uint8_t* ip, size_t ihl) {
  put16(ip + 10, 0);
  put16(ip + 10, static_cast<uint16_t>(~fold(sum_words(ip, ihl))));
}

// TcpPacket is where an IPv4 or IPv6 packet's TCP header and payload are; the
// IPv6 header must be followed by TCP directly.
struct TcpPacket {
  bool v6 = false;
  size_t ip_len = 0;   // the IP header's
  size_t hdr_len = 0;  // IP and TCP headers
};

std::optional<TcpPacket> parse_tcp(ByteView p) {
  TcpPacket t;
  if (p.empty()) return std::nullopt;
  const unsigned version = p[0] >> 4;
  if (version == 4) {
    t.ip_len = (p[0] & 0x0F) * 4u;
    if (t.ip_len < 20 || p.size() < t.ip_len || p[9] != kProtoTcp) return std::nullopt;
    if (get16(&p[6]) & 0x3FFF) return std::nullopt;  // a fragment (MF or an offset)
  } else if (version == 6) {
    t.v6 = true;
    t.ip_len = 40;
    if (p.size() < t.ip_len || p[6] != kProtoTcp) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (p.size() < t.ip_len + 20) return std::nullopt;
  const size_t tcp_len = (p[t.ip_len + 12] >> 4) * 4u;
  if (tcp_len < 20 || p.size() < t.ip_len + tcp_len) return std::nullopt;
  t.hdr_len = t.ip_len + tcp_len;
  return t;
}

// finish_checksum completes a partial checksum as the kernel left it: the
// field holds the pseudo header's sum, the rest is summed from csum_start on.
bool finish_checksum(const VnetHdr& hdr, std::span<uint8_t> p) {
  const size_t start = hdr.csum_start, field = start + hdr.csum_offset;
  if (start >= p.size() || field + 2 > p.size()) return false;
  auto sum = static_cast<uint16_t>(~fold(sum_words(p.data() + start, p.size() - start)));
  // UDP sends a zero sum as all ones: zero means "no checksum".
  if (sum == 0 && hdr.csum_offset == kUdpChecksumOffset) sum = 0xFFFF;
  put16(p.data() + field, sum);
  return true;
}

}  // namespace

VnetHdr VnetHdr::parse(ByteView b) {
  VnetHdr h;
  h.flags = b[0];
  h.gso_type = b[1];
  std::memcpy(&h.hdr_len, &b[2], 2);
  std::memcpy(&h.gso_size, &b[4], 2);
  std::memcpy(&h.csum_start, &b[6], 2);
  std::memcpy(&h.csum_offset, &b[8], 2);
  return h;
}

void VnetHdr::write_to(uint8_t* out) const {
  out[0] = flags;
  out[1] = gso_type;
  std::memcpy(out + 2, &hdr_len, 2);
  std::memcpy(out + 4, &gso_size, 2);
  std::memcpy(out + 6, &csum_start, 2);
  std::memcpy(out + 8, &csum_offset, 2);
}

uint8_t* PacketList::add(size_t len) {
  const size_t at = data_.size();
  data_.resize(at + len);
  spans_.emplace_back(at, len);
  return data_.data() + at;
}

void PacketList::drop_last() {
  data_.resize(spans_.back().first);
  spans_.pop_back();
}

uint16_t checksum(ByteView b) { return static_cast<uint16_t>(~fold(sum_words(b.data(), b.size()))); }

bool split_offloaded(const VnetHdr& hdr, ByteView packet, size_t max_packet, PacketList& out) {
  const uint8_t gso = hdr.gso_type & ~kGsoEcn;
  if (gso == kGsoNone) {
    if (packet.empty()) return false;
    std::memcpy(out.add(packet.size()), packet.data(), packet.size());
    if ((hdr.flags & kVnetNeedsCsum) && !finish_checksum(hdr, out.mutable_at(out.size() - 1))) {
      out.drop_last();
      return false;
    }
    return true;
  }
  if (gso != kGsoTcpV4 && gso != kGsoTcpV6) return false;
  auto tcp = parse_tcp(packet);
  if (!tcp || tcp->v6 != (gso == kGsoTcpV6) || hdr.gso_size == 0 || max_packet <= tcp->hdr_len) return false;
  const size_t hdrs = tcp->hdr_len, ip_len = tcp->ip_len;
  const size_t payload = packet.size() - hdrs;
  const size_t seg = std::min<size_t>({hdr.gso_size, max_packet - hdrs, kMaxIpLength - hdrs});
  const uint8_t* src = packet.data();
  const uint16_t id = get16(src + 4);
  const uint32_t seq = get32(src + ip_len + 4);
  const uint8_t flags = src[ip_len + 13];
  size_t off = 0;
  for (size_t i = 0; i == 0 || off < payload; ++i) {
    const size_t len = std::min(seg, payload - off);
    const bool last = off + len == payload;
    uint8_t* p = out.add(hdrs + len);
    std::memcpy(p, src, hdrs);
    std::memcpy(p + hdrs, src + hdrs + off, len);
    if (tcp->v6) {
      put16(p + 4, static_cast<uint16_t>(hdrs - ip_len + len));
    } else {
      put16(p + 2, static_cast<uint16_t>(hdrs + len));
      put16(p + 4, static_cast<uint16_t>(id + i));
      set_ipv4_checksum(p, ip_len);
    }
    uint8_t* th = p + ip_len;
    put32(th + 4, static_cast<uint32_t>(seq + off));
    uint8_t f = flags;
    if (!last) f &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
    if (i > 0) f &= static_cast<uint8_t>(~kTcpCwr);
    th[13] = f;
    const size_t tcp_total = hdrs - ip_len + len;
    put16(th + 16, 0);
    put16(th + 16, static_cast<uint16_t>(
                       ~fold(pseudo_sum(p, tcp->v6, kProtoTcp, tcp_total) + sum_words(th, tcp_total))));
    off += len;
  }
  return true;
}

namespace {

// A segment that may join others: a TCP packet with data, only ACK and
// perhaps PSH set, and valid checksums.
struct Segment {
  TcpPacket tcp;
  size_t payload = 0;
  uint32_t seq = 0;
};

std::optional<Segment> mergeable(ByteView p) {
  auto tcp = parse_tcp(p);
  if (!tcp) return std::nullopt;
  if (!tcp->v6 && (tcp->ip_len != 20 || get16(&p[2]) != p.size())) return std::nullopt;  // options, or padding
  if (tcp->v6 && size_t{get16(&p[4])} + 40 != p.size()) return std::nullopt;
  const uint8_t flags = p[tcp->ip_len + 13];
  if ((flags & ~(kTcpAck | kTcpPsh)) || !(flags & kTcpAck) || p.size() == tcp->hdr_len) return std::nullopt;
  return Segment{*tcp, p.size() - tcp->hdr_len, get32(&p[tcp->ip_len + 4])};
}

bool checksums_valid(ByteView p, const TcpPacket& t) {
  if (!t.v6 && fold(sum_words(p.data(), t.ip_len)) != 0xFFFF) return false;
  const size_t tcp_total = p.size() - t.ip_len;
  return fold(pseudo_sum(p.data(), t.v6, kProtoTcp, tcp_total) + sum_words(p.data() + t.ip_len, tcp_total)) ==
         0xFFFF;
}

// same_headers: `b` may follow `a` in one super-packet as far as their
// headers go (everything equal but lengths, IPv4 ID and checksum, the
// sequence number, the TCP checksum and PSH).
bool same_headers(ByteView a, ByteView b, const TcpPacket& t) {
  if (t.v6) {
    if (std::memcmp(&a[0], &b[0], 4) != 0 || std::memcmp(&a[6], &b[6], 34) != 0) return false;
  } else {
    if (std::memcmp(&a[0], &b[0], 2) != 0 || std::memcmp(&a[6], &b[6], 4) != 0 ||
        std::memcmp(&a[12], &b[12], 8) != 0)
      return false;
  }
  const uint8_t* ta = &a[t.ip_len];
  const uint8_t* tb = &b[t.ip_len];
  return std::memcmp(ta, tb, 4) == 0 && std::memcmp(ta + 8, tb + 8, 5) == 0 &&
         (ta[13] & ~kTcpPsh) == (tb[13] & ~kTcpPsh) && std::memcmp(ta + 14, tb + 14, 2) == 0 &&
         std::memcmp(ta + 18, tb + 18, t.hdr_len - t.ip_len - 18) == 0;
}

// A run of segments of one flow, listed through `next`.
struct Run {
  size_t first = 0, last = 0, count = 1;
  Segment head;
  size_t bytes = 0;      // the merged packet's
  uint32_t next_seq = 0;  // the sequence number that may follow
  bool open = true;
  bool checked = false;  // the first segment's checksums were found valid
};

}  // namespace

void coalesce_tcp(std::span<const ByteView> packets, PacketList& out) {
  // Kept from call to call: a burst at a time, every time.
  thread_local std::vector<Run> runs;
  thread_local std::vector<size_t> next, run_of, open_runs;
  runs.clear();
  open_runs.clear();  // the run each flow may still extend, at most one per flow
  next.assign(packets.size(), SIZE_MAX);
  run_of.assign(packets.size(), SIZE_MAX);  // SIZE_MAX: goes alone
  for (size_t i = 0; i < packets.size(); ++i) {
    ByteView p = packets[i];
    auto seg = mergeable(p);
    // The flow's open run, found by its addresses and ports.
    size_t found = SIZE_MAX;
    if (p.size() >= 20) {
      const bool v6 = p[0] >> 4 == 6;
      for (size_t k = 0; k < open_runs.size(); ++k) {
        const Run& r = runs[open_runs[k]];
        ByteView h = packets[r.first];
        if (r.head.tcp.v6 != v6) continue;
        const size_t addr_at = v6 ? 8 : 12, addr_len = v6 ? 32 : 8;
        const size_t ports_at = r.head.tcp.ip_len;
        if (p.size() < ports_at + 4 || std::memcmp(&h[addr_at], &p[addr_at], addr_len) != 0 ||
            std::memcmp(&h[ports_at], &p[ports_at], 4) != 0)
          continue;
        found = k;
        break;
      }
    }
    if (found != SIZE_MAX) {
      Run& r = runs[open_runs[found]];
      ByteView h = packets[r.first];
      ByteView prev = packets[r.last];
      bool joins = seg && seg->tcp.v6 == r.head.tcp.v6 && seg->tcp.hdr_len == r.head.tcp.hdr_len &&
                   seg->seq == r.next_seq && seg->payload <= r.head.payload && r.bytes + seg->payload <= kMaxIpLength &&
                   same_headers(h, p, r.head.tcp) && !(prev[r.head.tcp.ip_len + 13] & kTcpPsh);
      if (joins && !r.head.tcp.v6) {
        // IPv4 IDs count up by one, as the sender's segmentation makes them.
        joins = get16(&p[4]) == static_cast<uint16_t>(get16(&prev[4]) + 1);
      }
      if (joins && !r.checked) {
        r.checked = checksums_valid(h, r.head.tcp);
        joins = r.checked;
      }
      if (joins) joins = checksums_valid(p, seg->tcp);
      if (joins) {
        next[r.last] = i;
        r.last = i;
        ++r.count;
        r.bytes += seg->payload;
        r.next_seq = seg->seq + static_cast<uint32_t>(seg->payload);
        run_of[i] = open_runs[found];
        // A shorter segment or PSH ends the run.
        if (seg->payload < r.head.payload || (p[seg->tcp.ip_len + 13] & kTcpPsh))
          open_runs.erase(open_runs.begin() + static_cast<std::ptrdiff_t>(found));
        continue;
      }
      // Whatever follows in this flow must come after this packet.
      open_runs.erase(open_runs.begin() + static_cast<std::ptrdiff_t>(found));
    }
    if (seg && !(p[seg->tcp.ip_len + 13] & kTcpPsh)) {
      Run r;
      r.first = r.last = i;
      r.head = *seg;
      r.bytes = p.size();
      r.next_seq = seg->seq + static_cast<uint32_t>(seg->payload);
      run_of[i] = runs.size();
      open_runs.push_back(runs.size());
      runs.push_back(r);
    }
  }

  for (size_t i = 0; i < packets.size(); ++i) {
    const size_t ri = run_of[i];
    if (ri != SIZE_MAX && runs[ri].first != i) continue;  // written with its run
    if (ri == SIZE_MAX || runs[ri].count == 1) {
      ByteView p = packets[i];
      uint8_t* w = out.add(kVnetHdrLen + p.size());
      VnetHdr{}.write_to(w);
      std::memcpy(w + kVnetHdrLen, p.data(), p.size());
      continue;
    }
    const Run& r = runs[ri];
    const TcpPacket& t = r.head.tcp;
    ByteView h = packets[r.first];
    uint8_t* w = out.add(kVnetHdrLen + r.bytes);
    VnetHdr vh;
    vh.flags = kVnetNeedsCsum;
    vh.gso_type = t.v6 ? kGsoTcpV6 : kGsoTcpV4;
    vh.hdr_len = static_cast<uint16_t>(t.hdr_len);
    vh.gso_size = static_cast<uint16_t>(r.head.payload);
    vh.csum_start = static_cast<uint16_t>(t.ip_len);
    vh.csum_offset = 16;
    vh.write_to(w);
    uint8_t* p = w + kVnetHdrLen;
    std::memcpy(p, h.data(), t.hdr_len);
    size_t at = t.hdr_len;
    uint8_t psh = 0;
    for (size_t k = r.first; k != SIZE_MAX; k = next[k]) {
      ByteView s = packets[k];
      std::memcpy(p + at, s.data() + t.hdr_len, s.size() - t.hdr_len);
      at += s.size() - t.hdr_len;
      psh = s[t.ip_len + 13] & kTcpPsh;
    }
    if (t.v6) {
      put16(p + 4, static_cast<uint16_t>(r.bytes - 40));
    } else {
      put16(p + 2, static_cast<uint16_t>(r.bytes));
      set_ipv4_checksum(p, t.ip_len);
    }
    p[t.ip_len + 13] = static_cast<uint8_t>((p[t.ip_len + 13] & ~kTcpPsh) | psh);
    // The kernel finishes the sum from the pseudo header's, left in the field.
    put16(p + t.ip_len + 16, fold(pseudo_sum(p, t.v6, kProtoTcp, r.bytes - t.ip_len)));
  }
}

}  // namespace kavlo::platform
