/*
 * Keeps, per exact host name, either the resolved addresses or a recent lookup failure, each with
 * an insertion instant and a lifetime, in one map guarded by a reader-writer lock. Writes go
 * through put, which makes room before storing. Reads (probe, lookup, remaining_ttl) take the
 * shared lock and treat expired entries as absent without removing them. Expired entries leave
 * only when make_room needs space or cleanup runs. The injected clock is the only time source, so
 * tests control expiry.
 */
#include "client/routing/dns_cache.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "client/stats/metrics_source.hpp"
#include "core/log.hpp"

namespace kavlo::routing {

namespace {
constexpr const char* kTarget = "kavlo::dns_cache";

// With then at 10 s and now at 7 s the result is zero, so an entry never looks older when the
// clock reading lags its insertion.
DnsDuration elapsed_since(DnsClockPoint then, DnsClockPoint now) {
  return now > then ? now - then : DnsDuration::zero();
}
}  // namespace

DnsDuration saturating_seconds(uint64_t secs) {
  using std::chrono::seconds;
  // This is the number of whole seconds the duration type can hold. A count at or above it returns
  // the maximum duration, so converting seconds to the clock's finer ticks cannot overflow.
  constexpr auto kMax = std::chrono::duration_cast<seconds>(DnsDuration::max()).count();
  if (secs >= static_cast<uint64_t>(kMax)) return DnsDuration::max();
  return seconds(static_cast<seconds::rep>(secs));
}

// With a zero ttl this is true at once, because elapsed is never negative.
bool DnsCacheEntry::expired(DnsClockPoint now) const { return elapsed_since(inserted_at, now) >= ttl; }

DnsCache::DnsCache(bool enabled, size_t max_entries, DnsDuration default_ttl, DnsClock clock)
    : enabled_(enabled), max_entries_(max_entries), default_ttl_(default_ttl), clock_(std::move(clock)) {}

void DnsCache::insert_default_ttl(std::string_view host, std::vector<boost::asio::ip::address> addrs,
                                  std::optional<DnsDuration> ttl) {
  insert(host, std::move(addrs), ttl.value_or(default_ttl_));
}

void DnsCache::insert(std::string_view host, std::vector<boost::asio::ip::address> addrs, DnsDuration ttl) {
  if (!enabled_) return;
  put(host, DnsCacheEntry{std::move(addrs), clock_(), ttl, false});
}

void DnsCache::insert_failure(std::string_view host) {
  if (!enabled_) return;
  put(host, DnsCacheEntry{{}, clock_(), kFailureTtl, true});
}

void DnsCache::put(std::string_view host, DnsCacheEntry entry) {
  // The insertion instant is read before the lock is waited for.
  std::unique_lock lock(mu_);
  make_room();
  // The transparent hash and equal_to<> let a string_view find the key without building a string,
  // so a std::string is made only for a new host.
  if (auto it = map_.find(host); it != map_.end()) {
    it->second = std::move(entry);
  } else {
    map_.emplace(std::string(host), std::move(entry));
  }
}

void DnsCache::make_room() {
  if (map_.size() < max_entries_) return;
  const auto now = clock_();
  std::erase_if(map_, [&](const auto& kv) { return kv.second.expired(now); });
  // With a limit of zero only expired entries are dropped, and the eviction below is skipped.
  if (map_.size() < max_entries_ || max_entries_ == 0) return;
  std::vector<std::pair<DnsClockPoint, const std::string*>> by_age;
  by_age.reserve(map_.size());
  for (const auto& [name, entry] : map_) by_age.emplace_back(entry.inserted_at, &name);
  std::stable_sort(by_age.begin(), by_age.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Enough of the oldest entries go to leave one place free. With a limit of 3 and 5 live entries,
  // n = 5 - 2 = 3, which leaves 2, and the insert then brings the map to 3.
  const size_t n = map_.size() - (max_entries_ - 1);
  std::vector<std::string> victims;
  victims.reserve(n);
  // The keys are copied out so that each erase gets a name that does not live in the node it
  // destroys.
  for (size_t i = 0; i < n; ++i) victims.push_back(*by_age[i].second);
  for (const auto& name : victims) map_.erase(name);
}

std::optional<DnsCache::Hit> DnsCache::probe(std::string_view host) const {
  if (!enabled_) return std::nullopt;
  const auto now = clock_();
  std::shared_lock lock(mu_);
  auto it = map_.find(host);
  const bool found = it != map_.end() && !it->second.expired(now);
  stats::metrics().dns_cache_lookup(found);  // a remembered failure answers too
  if (!found) return std::nullopt;
  const auto& e = it->second;
  Hit hit{e.addresses, e.failed, 0};
  if (e.failed) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    // The entry is alive here, so elapsed is less than ttl and the whole-second difference is not
    // negative. A 30 s failure inserted 12.7 s ago gives 30 - 12 = 18.
    hit.failure_secs_left = static_cast<uint64_t>(duration_cast<seconds>(e.ttl).count() -
                                                  duration_cast<seconds>(elapsed_since(e.inserted_at, now)).count());
  }
  return hit;
}

std::optional<std::vector<boost::asio::ip::address>> DnsCache::lookup(std::string_view host) const {
  if (!enabled_) return std::nullopt;
  const auto now = clock_();
  std::vector<boost::asio::ip::address> out;
  {
    std::shared_lock lock(mu_);
    auto it = map_.find(host);
    // A failure, or an entry with no addresses, is a miss here even while it is alive, although
    // probe would report it.
    if (it == map_.end() || it->second.expired(now) || it->second.failed || it->second.addresses.empty()) {
      stats::metrics().dns_cache_lookup(false);
      return std::nullopt;
    }
    // The addresses are copied under the lock, and the hit is counted and logged only after the
    // lock is released.
    out = it->second.addresses;
  }
  stats::metrics().dns_cache_lookup(true);
  LOG_DEBUG(kTarget, "DNS cache hit for {} ({} addresses)", host, out.size());
  return out;
}

std::optional<uint32_t> DnsCache::remaining_ttl(std::string_view host) const {
  if (!enabled_) return std::nullopt;
  const auto now = clock_();
  std::shared_lock lock(mu_);
  auto it = map_.find(host);
  if (it == map_.end() || it->second.failed) return std::nullopt;
  const auto elapsed = elapsed_since(it->second.inserted_at, now);
  if (elapsed >= it->second.ttl) return std::nullopt;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(it->second.ttl - elapsed).count();
  // Short remainders are raised to 30 s; a remainder too long for 32 bits saturates.
  return static_cast<uint32_t>(std::clamp<int64_t>(secs, 30, std::numeric_limits<uint32_t>::max()));
}

size_t DnsCache::cleanup() {
  if (!enabled_) return 0;
  size_t removed = 0;
  {
    std::unique_lock lock(mu_);
    const auto now = clock_();
    removed = std::erase_if(map_, [&](const auto& kv) { return kv.second.expired(now); });
  }
  if (removed != 0) LOG_DEBUG(kTarget, "DNS cache cleanup: removed {} expired entries", removed);
  return removed;
}

size_t DnsCache::size() const {
  std::shared_lock lock(mu_);
  return map_.size();
}

}  // namespace kavlo::routing
