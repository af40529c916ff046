#include "client/routing/builtin_lists.hpp"

#include <unordered_set>

#include "client/routing/unicode_text.hpp"

namespace kavlo {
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

using NameSet = std::unordered_set<std::string_view>;

// Each set is built on first use (a function-local static: concurrent first
// callers wait for the one build) and holds views of the static strings.
const NameSet& cn_set() {
  static const NameSet set(std::begin(kCnDomains), std::end(kCnDomains));
  return set;
}
const NameSet& ad_set() {
  static const NameSet set(std::begin(kAdDomains), std::end(kAdDomains));
  return set;
}
const NameSet& force_tunnel_set() {
  static const NameSet set(std::begin(kForceTunnelDomains), std::end(kForceTunnelDomains));
  return set;
}

// The host itself, then the text after each "." in turn: for w.x.y.z the
// candidates are w.x.y.z, x.y.z, y.z and z (empty pieces count as labels).
bool suffix_in(const NameSet& set, std::string_view host) {
  if (set.contains(host)) return true;
  for (size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
    if (set.contains(host.substr(dot + 1))) return true;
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

}  // namespace kavlo
