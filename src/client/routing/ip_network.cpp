/*
 * Parses strict CIDR text into IpNetwork values and builds membership tables from them. parse_cidr
 * runs its checks in a fixed order (format, address, prefix digits, prefix width, host bits) and
 * returns the first CidrError it meets. Both families are turned into unsigned integers: uint32_t
 * for IPv4 and a 128-bit value for IPv6. Containment is then a masked XOR. The Builder collects
 * (first, prefix) pairs, and freeze sorts, deduplicates and merges them into disjoint closed
 * intervals per family, which contains searches with upper_bound.
 */
#include "client/routing/ip_network.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

#include "core/parse_int.hpp"

namespace kavlo::routing {

namespace ip = boost::asio::ip;

// Each enumerator has its own text; the trailing return covers a value outside the enum, which
// gets the InvalidFormat text.
std::string_view message(CidrError e) {
  switch (e) {
    case CidrError::InvalidFormat: return "invalid format";
    case CidrError::InvalidAddress: return "invalid IP address syntax";
    case CidrError::InvalidNetmaskFormat: return "invalid netmask format";
    case CidrError::InvalidNetmask: return "invalid netmask";
    case CidrError::HostBitsSet: return "IP network address has host bits set";
  }
  return "invalid format";
}

namespace {

// Big-endian fold: the first byte ends in the top eight bits, so numeric order matches address
// order, which the sorted intervals depend on.
Uint128 to_u128(const ip::address_v6::bytes_type& b) {
  Uint128 v = 0;
  for (uint8_t byte : b) v = (v << 8) | byte;
  return v;
}

// Masks of the host part: all bits after `prefix` set.
uint32_t host_mask4(uint8_t prefix) { return prefix >= 32 ? 0 : ~uint32_t{0} >> prefix; }
// The width guard avoids shifting by the full width, which is undefined; host_mask4(24) is
// 0x000000FF, host_mask4(32) is 0 and host_mask4(0) is all ones.
Uint128 host_mask6(uint8_t prefix) { return prefix >= 128 ? 0 : ~Uint128{0} >> prefix; }

// inet_pton needs a NUL-terminated string, so the text is copied into a zeroed 65-byte buffer;
// longer text or an embedded NUL is refused first, since the NUL would silently cut the text
// short. IPv4 is tried before IPv6.
bool parse_address(std::string_view s, ip::address& out) {
  if (s.size() > 64 || s.find('\0') != std::string_view::npos) return false;
  std::array<char, 65> z{};
  std::copy(s.begin(), s.end(), z.begin());
  ip::address_v4::bytes_type b4;
  if (::inet_pton(AF_INET, z.data(), b4.data()) == 1) {
    out = ip::address_v4(b4);
    return true;
  }
  ip::address_v6::bytes_type b6;
  if (::inet_pton(AF_INET6, z.data(), b6.data()) == 1) {
    out = ip::address_v6(b6);
    return true;
  }
  return false;
}

}  // namespace

bool IpNetwork::contains(const ip::address& a) const {
  // A v4 address never matches a v6 network and the reverse, so IPv4-mapped IPv6 addresses do not
  // match IPv4 networks.
  if (a.is_v4() != address.is_v4()) return false;
  if (a.is_v4()) {
    return ((a.to_v4().to_uint() ^ address.to_v4().to_uint()) & ~host_mask4(prefix)) == 0;
  }
  return ((to_u128(a.to_v6().to_bytes()) ^ to_u128(address.to_v6().to_bytes())) & ~host_mask6(prefix)) == 0;
}

std::string IpNetwork::to_string() const { return address.to_string() + "/" + std::to_string(prefix); }

Expected<IpNetwork, CidrError> parse_cidr(std::string_view text) {
  const size_t slash = text.find('/');
  // Rejects text with no slash, an empty address part or an empty prefix; only the first slash
  // splits, so any later slash stays in the prefix text.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return CidrError::InvalidFormat;
  ip::address addr;
  if (!parse_address(text.substr(0, slash), addr)) return CidrError::InvalidAddress;
  const auto parsed = parse_decimal<uint8_t>(text.substr(slash + 1));
  if (!parsed) return CidrError::InvalidNetmaskFormat;
  const uint8_t prefix = *parsed;
  // parse_decimal<uint8_t> accepts up to 255, so the family width is checked separately.
  if (prefix > (addr.is_v4() ? 32 : 128)) return CidrError::InvalidNetmask;
  const bool host_bits = addr.is_v4() ? (addr.to_v4().to_uint() & host_mask4(prefix)) != 0
                                      : (to_u128(addr.to_v6().to_bytes()) & host_mask6(prefix)) != 0;
  if (host_bits) return CidrError::HostBitsSet;
  return IpNetwork{addr, prefix};
}

// Only the integer form and prefix are kept; nothing is merged until freeze.
void IpNetworkTable::Builder::insert(const IpNetwork& n) {
  if (n.address.is_v4()) {
    v4_.emplace_back(n.address.to_v4().to_uint(), n.prefix);
  } else {
    v6_.emplace_back(to_u128(n.address.to_v6().to_bytes()), n.prefix);
  }
}

namespace {

// merge sorts the networks, counts the distinct ones and joins overlapping
// or adjacent ranges into disjoint intervals.
template <class Range, class Int, class Mask>
size_t merge(std::vector<std::pair<Int, uint8_t>>& nets, std::vector<Range>& out, Mask host_mask) {
  std::sort(nets.begin(), nets.end());
  // Only exact repeats are dropped, so a /24 inside a /16 still counts as two networks in the
  // returned count.
  nets.erase(std::unique(nets.begin(), nets.end()), nets.end());
  for (const auto& [first, prefix] : nets) {
    const Int last = first | host_mask(prefix);
    if (!out.empty() && (out.back().last == static_cast<Int>(~Int{0}) || first <= out.back().last + 1)) {
      // max is needed because a shorter prefix sorted earlier may already reach beyond this
      // network's end.
      out.back().last = std::max(out.back().last, last);
    } else {
      out.push_back({first, last});
    }
  }
  out.shrink_to_fit();
  return nets.size();
}

template <class Range, class Int>
bool find(const std::vector<Range>& ranges, Int v) {
  // The last interval starting at or before v is the only candidate.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), v, [](Int x, const Range& r) { return x < r.first; });
  // upper_bound finds the first interval starting after v; if that is the first one, v lies below
  // every interval.
  return it != ranges.begin() && v <= std::prev(it)->last;
}

}  // namespace

IpNetworkTable IpNetworkTable::Builder::freeze() {
  IpNetworkTable t;
  // Each family is merged on its own; the network count is the sum of the distinct entries of
  // both.
  t.networks_ = merge(v4_, t.v4_, host_mask4) + merge(v6_, t.v6_, host_mask6);
  v4_.clear();
  v6_.clear();
  return t;
}

bool IpNetworkTable::contains(const ip::address& a) const {
  if (a.is_v4()) return find(v4_, a.to_v4().to_uint());
  return find(v6_, to_u128(a.to_v6().to_bytes()));
}

size_t IpNetworkTable::byte_size() const { return v4_.size() * sizeof(Range4) + v6_.size() * sizeof(Range6); }

}  // namespace kavlo::routing
