#pragma once
// IP networks read with the strict CIDR rule, and the frozen tables that the
// route decisions ask for membership.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/expected.hpp"

namespace kavlo::routing {

// CidrError: why a network text broke the strict rule, in check order.
enum class CidrError : uint8_t { InvalidFormat, InvalidAddress, InvalidNetmaskFormat, InvalidNetmask, HostBitsSet };
std::string_view message(CidrError e);

struct IpNetwork {
  boost::asio::ip::address address;  // the network address; host bits are zero
  uint8_t prefix = 0;

  // contains: same family and the first `prefix` bits equal.
  bool contains(const boost::asio::ip::address& a) const;
  std::string to_string() const;
  bool operator==(const IpNetwork&) const = default;
};

// parse_cidr reads "address/prefix": split at the first "/", an IPv4
// dotted quad or IPv6 text, a decimal 8-bit prefix (one leading "+" allowed)
// no longer than the family's width, no host bits set.
Expected<IpNetwork, CidrError> parse_cidr(std::string_view text);

using Uint128 = unsigned __int128;

// IpNetworkTable answers whether any of its networks contains an address:
// per family, a sorted array of disjoint merged address intervals searched
// by bisection. IPv4-mapped IPv6 addresses are IPv6. Immutable once built.
class IpNetworkTable {
 public:
  class Builder {
   public:
    void insert(const IpNetwork& n);
    // freeze merges what was inserted; the builder is left empty.
    IpNetworkTable freeze();

   private:
    std::vector<std::pair<uint32_t, uint8_t>> v4_;
    std::vector<std::pair<Uint128, uint8_t>> v6_;
  };

  IpNetworkTable() = default;
  bool contains(const boost::asio::ip::address& a) const;
  // network_count: distinct networks inserted (a repeated network counts once).
  size_t network_count() const { return networks_; }
  // byte_size: memory held by the intervals.
  size_t byte_size() const;
  size_t interval_count() const { return v4_.size() + v6_.size(); }

 private:
  struct Range4 { uint32_t first, last; };
  struct Range6 { Uint128 first, last; };
  std::vector<Range4> v4_;
  std::vector<Range6> v6_;
  size_t networks_ = 0;
};

}  // namespace kavlo::routing
