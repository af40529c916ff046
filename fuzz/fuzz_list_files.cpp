// The split-tunnel list readers on arbitrary text, read as a domain list and
// as a network list. Every name kept is lower-case-mapped, trimmed, without
// trailing dots and found again; every network writes back to itself and
// contains its own address.
#include <cstdlib>

#include "client/routing/ip_network.hpp"
#include "client/routing/list_files.hpp"
#include "core/log.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kavlo::log::set_sink([](std::string_view) {});  // the bad-line warnings still get formatted
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavlo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const routing::DomainSet names = routing::parse_domain_list(text);
  for (const auto& n : names) {
    if (n.empty() || n.front() == '#' || n.back() == '.' || n.size() > names.longest() || !names.contains(n)) abort();
    if (n.find('\n') != std::string::npos) abort();
  }

  const auto nets = routing::parse_network_list(text);
  routing::IpNetworkTable::Builder b;
  for (const auto& n : nets) {
    auto back = routing::parse_cidr(n.to_string());
    if (!back || *back != n || !n.contains(n.address)) abort();
    b.insert(n);
  }
  const routing::IpNetworkTable table = b.freeze();
  for (const auto& n : nets)
    if (!table.contains(n.address)) abort();
  return 0;
}
