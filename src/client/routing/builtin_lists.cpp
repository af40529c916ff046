#include "client/routing/builtin_lists.hpp"

#include <algorithm>
#include <unordered_set>

#include "client/routing/unicode_text.hpp"

namespace kavlo::routing {
namespace {

constexpr std::string_view kCnNetworks[] = {
#include "builtin/cn_networks.inc"
};
constexpr std::string_view kHkNetworks[] = {
#include "builtin/hk_networks.inc"
};
constexpr std::string_view kSgNetworks[] = {
#include "builtin/sg_networks.inc"
};
constexpr std::string_view kJpNetworks[] = {
#include "builtin/jp_networks.inc"
};
constexpr std::string_view kKrNetworks[] = {
#include "builtin/kr_networks.inc"
};
constexpr std::string_view kTwNetworks[] = {
#include "builtin/tw_networks.inc"
};
constexpr std::string_view kCnDomains[] = {
#include "builtin/cn_domains.inc"
};
constexpr std::string_view kAdDomains[] = {
#include "builtin/ad_domains.inc"
};
constexpr std::string_view kForceTunnelDomains[] = {
#include "builtin/force_tunnel_domains.inc"
};

// The map only refers to the static lists: building it parses nothing.
constexpr BuiltinCountry kCountries[] = {
    {"CN", kCnNetworks}, {"HK", kHkNetworks}, {"SG", kSgNetworks},
    {"JP", kJpNetworks}, {"KR", kKrNetworks}, {"TW", kTwNetworks},
};

// A built-in set: views of the static names, and the length of the longest.
struct NameSet {
  explicit NameSet(std::span<const std::string_view> list) : names(list.begin(), list.end()) {
    for (auto n : list) longest = std::max(longest, n.size());
  }
  std::unordered_set<std::string_view> names;
  size_t longest = 0;
};

// Each set is built on first use (a function-local static: concurrent first
// callers wait for the one build) and holds views of the static strings.
const NameSet& cn_set() {
  static const NameSet set(kCnDomains);
  return set;
}
const NameSet& ad_set() {
  static const NameSet set(kAdDomains);
  return set;
}
const NameSet& force_tunnel_set() {
  static const NameSet set(kForceTunnelDomains);
  return set;
}

// The host itself, then the text after each "." in turn: for w.x.y.z the
// candidates are w.x.y.z, x.y.z, y.z and z (empty pieces count as labels).
// Texts longer than the longest name cannot match and are not looked up, so
// a very long host costs one pass over it, not one hash of every suffix.
bool suffix_in(const NameSet& set, std::string_view host) {
  if (host.size() <= set.longest && set.names.contains(host)) return true;
  const size_t from = host.size() > set.longest ? host.size() - set.longest - 1 : 0;
  for (size_t dot = host.find('.', from); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
    if (set.names.contains(host.substr(dot + 1))) return true;
  }
  return false;
}

}  // namespace

std::span<const BuiltinCountry> builtin_countries() { return kCountries; }

const NetworkTexts* builtin_country_networks(std::string_view code) {
  const std::string upper = unicode_upper(code);
  for (const auto& c : kCountries) {
    if (c.code == upper) return &c.networks;
  }
  return nullptr;
}

std::span<const std::string_view> builtin_cn_domain_list() { return kCnDomains; }
std::span<const std::string_view> builtin_ad_domain_list() { return kAdDomains; }
std::span<const std::string_view> builtin_force_tunnel_domain_list() { return kForceTunnelDomains; }

bool is_builtin_china_domain(std::string_view host) { return suffix_in(cn_set(), host); }
bool is_builtin_force_tunnel_domain(std::string_view host) { return suffix_in(force_tunnel_set(), host); }
bool is_builtin_ad_domain(std::string_view host) { return suffix_in(ad_set(), host); }

}  // namespace kavlo::routing
