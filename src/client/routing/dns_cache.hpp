#pragma once
// DnsCache: per host name, the addresses a lookup found and how long they may
// be used, or a recent failure. One std::shared_mutex, held for one map
// operation at a time and never across a network wait. Names are keys
// exactly as given: no case folding, no trailing-dot removal.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace kavlo::routing {

using DnsClockPoint = std::chrono::steady_clock::time_point;
using DnsDuration = std::chrono::steady_clock::duration;
// DnsClock reads the monotonic clock; tests give their own.
using DnsClock = std::function<DnsClockPoint()>;

// saturating_seconds turns a configured number of seconds into a duration,
// the longest one for counts it cannot hold.
DnsDuration saturating_seconds(uint64_t secs);

struct DnsCacheEntry {
  std::vector<boost::asio::ip::address> addresses;  // empty for a failure
  DnsClockPoint inserted_at;
  DnsDuration ttl{};
  bool failed = false;

  // expired: at least `ttl` has passed since `inserted_at` (a clock reading
  // before it counts as none).
  bool expired(DnsClockPoint now) const;
};

class DnsCache {
 public:
  static constexpr DnsDuration kFailureTtl = std::chrono::seconds(30);

  // An alive entry as the resolver sees it.
  struct Hit {
    std::vector<boost::asio::ip::address> addresses;
    bool failed = false;
    uint64_t failure_secs_left = 0;  // whole seconds of lifetime minus whole seconds elapsed
  };

  DnsCache(bool enabled, size_t max_entries, DnsDuration default_ttl, DnsClock clock);

  bool enabled() const { return enabled_; }
  DnsDuration default_ttl() const { return default_ttl_; }

  // The inserts replace any entry under `host`; with the cache off they do nothing.
  // insert_default_ttl uses `ttl`, or the default lifetime when none is given.
  void insert_default_ttl(std::string_view host, std::vector<boost::asio::ip::address> addrs,
                          std::optional<DnsDuration> ttl);
  void insert(std::string_view host, std::vector<boost::asio::ip::address> addrs, DnsDuration ttl);
  // insert_failure remembers a failed lookup for 30 seconds.
  void insert_failure(std::string_view host);

  // probe is the resolver's read: an alive entry, failures included.
  std::optional<Hit> probe(std::string_view host) const;
  // lookup answers the addresses of an alive, non-failure, non-empty entry
  // (debug line "DNS cache hit for {} ({} addresses)").
  std::optional<std::vector<boost::asio::ip::address>> lookup(std::string_view host) const;
  // remaining_ttl: whole seconds left of an alive non-failure entry, at least 30.
  std::optional<uint32_t> remaining_ttl(std::string_view host) const;

  // cleanup removes every expired entry and returns how many went
  // (debug line "DNS cache cleanup: removed {} expired entries" when any).
  size_t cleanup();
  size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, DnsCacheEntry, Hash, std::equal_to<>>;

  void put(std::string_view host, DnsCacheEntry entry);
  // make_room runs before an insert, under the write lock: expired entries go
  // first, then the oldest until one place is free.
  void make_room();

  const bool enabled_;
  const size_t max_entries_;
  const DnsDuration default_ttl_;
  const DnsClock clock_;
  mutable std::shared_mutex mu_;
  Map map_;
};

}  // namespace kavlo::routing
