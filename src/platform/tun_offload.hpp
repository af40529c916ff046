#pragma once
// The TUN device's offloads. With them every read and write carries a
// virtio_net_hdr before the packet: a read may be a TCP super-packet (TSO) or
// a packet whose checksum is left to finish, and a write may hand the kernel
// a flow's consecutive TCP segments in one piece. Byte work only, no system
// calls: the Linux device and the tests share it. Everything here takes
// arbitrary bytes: what it cannot handle safely it refuses or leaves as is.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/bytes.hpp"

namespace kavlo::platform {

// virtio_net_hdr as the TUN device reads and writes it (host byte order).
inline constexpr size_t kVnetHdrLen = 10;
inline constexpr uint8_t kVnetNeedsCsum = 1;
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTcpV4 = 1;
inline constexpr uint8_t kGsoTcpV6 = 4;
inline constexpr uint8_t kGsoEcn = 0x80;

struct VnetHdr {
  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;

  // parse reads the first kVnetHdrLen bytes of `b`, which must be there.
  static VnetHdr parse(ByteView b);
  void write_to(uint8_t* out) const;
};

// PacketList holds packets end to end in one buffer that is kept from one use to the next.
class PacketList {
 public:
  void clear() {
    data_.clear();
    spans_.clear();
  }
  size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  ByteView operator[](size_t i) const { return ByteView(data_.data() + spans_[i].first, spans_[i].second); }
  std::span<uint8_t> mutable_at(size_t i) { return {data_.data() + spans_[i].first, spans_[i].second}; }
  // add makes room for one more packet of `len` bytes; the pointer holds until the next add.
  uint8_t* add(size_t len);
  void drop_last();

 private:
  Bytes data_;
  std::vector<std::pair<size_t, size_t>> spans_;
};

// split_offloaded appends to `out` the ordinary packets that `packet`, read
// after `hdr`, stands for: the packet itself with its checksum finished when
// the header asks for it, or a TCP super-packet cut into segments of at most
// `max_packet` bytes. False, with nothing appended, for what cannot be cut
// safely (another kind of segmentation, malformed headers or lengths).
bool split_offloaded(const VnetHdr& hdr, ByteView packet, size_t max_packet, PacketList& out);

// coalesce_tcp appends to `out` one write per entry, each a virtio_net_hdr
// and its packet, for `packets` in their order: consecutive in-order TCP
// segments of one flow become one super-packet (the kernel's GSO, with the
// checksum left to finish), every other packet goes alone and unchanged.
// Only segments with valid checksums, the same headers apart from length,
// IPv4 ID (one more each), sequence number and PSH on the last, no IP options
// or fragments, and equal sizes but for a shorter last one are merged.
void coalesce_tcp(std::span<const ByteView> packets, PacketList& out);

// checksum is the Internet checksum of `b` (one's complement of the
// one's-complement sum), as a big-endian value.
uint16_t checksum(ByteView b);

}  // namespace kavlo::platform
