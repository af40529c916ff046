// Network-table lookups: the frozen table of a default load with all six
// countries and 1,000 IPv6 networks, beside the by-name "CN" check done the
// literal way (parse and test each of the 8788 texts for every address), and
// the name tests of one decision on a 64 KiB host.
//
//   cmake -S . -B build-bench -G Ninja -DKAVLO_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target kavlo_bench_routing && build-bench/bench/kavlo_bench_routing
//
// After the benchmarks it prints the two ratios the table is held to: at
// least 1,000 times the literal check's lookups per second, and the default
// table in under half the bytes of the 8788 "CN" texts.

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/routing/builtin_lists.hpp"
#include "client/routing/ip_network.hpp"
#include "client/routing/list_files.hpp"
#include "client/routing/split_tunnel.hpp"

namespace {

namespace routing = kavlo::routing;
using kavlo::routing::IpNetwork;
using kavlo::routing::IpNetworkTable;
namespace ip = boost::asio::ip;

struct Fixture {
  std::vector<routing::IpNetwork> networks;  // everything in the big table
  routing::IpNetworkTable table;             // defaults, six countries, 1,000 IPv6 networks
  routing::IpNetworkTable default_table;     // what a default load builds: defaults and "CN"
  std::vector<ip::address> probes;  // half inside a network of the table
  std::vector<ip::address> v4_probes;

  Fixture() {
    std::mt19937_64 rng(42);
    routing::IpNetworkTable::Builder all, defaults;
    for (auto t : kavlo::routing::DEFAULT_BYPASS_NETWORKS) {
      networks.push_back(*kavlo::routing::parse_cidr(t));
      defaults.insert(networks.back());
    }
    for (const auto& c : kavlo::routing::builtin_countries()) {
      for (auto t : c.networks) {
        networks.push_back(*kavlo::routing::parse_cidr(t));
        if (c.code == "CN") defaults.insert(networks.back());
      }
    }
    for (int i = 0; i < 1000; ++i) {
      ip::address_v6::bytes_type b{};
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      const uint8_t prefix = static_cast<uint8_t>(32 + rng() % 33);  // /32 to /64
      for (int bit = prefix; bit < 128; ++bit) b[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
      networks.push_back(routing::IpNetwork{ip::address_v6(b), prefix});
    }
    for (const auto& n : networks) all.insert(n);
    table = all.freeze();
    default_table = defaults.freeze();

    for (int i = 0; i < (1 << 16); ++i) {
      const bool inside = i % 2 == 0;
      const auto& n = networks[rng() % networks.size()];
      if (n.address.is_v4()) {
        uint32_t v = static_cast<uint32_t>(rng());
        if (inside) v = n.address.to_v4().to_uint() + (v & (n.prefix == 32 ? 0 : (~0u >> n.prefix)));
        probes.push_back(ip::address_v4(v));
        v4_probes.push_back(probes.back());
      } else {
        auto b = n.address.to_v6().to_bytes();
        for (int bit = inside ? n.prefix : 0; bit < 128; ++bit) {
          if (rng() & 1) b[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
        }
        probes.push_back(ip::address_v6(b));
      }
    }
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// The literal check: every text parsed and tested, stopping at the first hit.
bool literal_cn_check(const ip::address& a) {
  for (auto text : *kavlo::routing::builtin_country_networks("CN")) {
    if (auto net = kavlo::routing::parse_cidr(text); net && net->contains(a)) return true;
  }
  return false;
}

void BM_FrozenTableLookup(benchmark::State& state) {
  const auto& f = fixture();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += f.table.contains(f.probes[i++ & 0xFFFF]);
  }
  benchmark::DoNotOptimize(hits);
  state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["table bytes"] = static_cast<double>(f.table.byte_size());
}
BENCHMARK(BM_FrozenTableLookup);

void BM_LiteralCnCheck(benchmark::State& state) {
  const auto& f = fixture();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += literal_cn_check(f.v4_probes[i++ & 0x3FF]);
  }
  benchmark::DoNotOptimize(hits);
  state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LiteralCnCheck);

// The name tests of one decision on a host as long as a request head may
// make it (64 KiB of dots): they look up only suffixes as long as a listed
// name, so this costs one pass over the host, not a hash of every suffix.
void BM_NameTestsOfALongHost(benchmark::State& state) {
  const std::string host(64 * 1024, '.');
  const auto user = kavlo::routing::parse_domain_list("example.com\nintranet.example.org\n");
  size_t hits = 0;
  for (auto _ : state) {
    hits += kavlo::routing::is_builtin_ad_domain(host) + kavlo::routing::is_builtin_force_tunnel_domain(host) +
            kavlo::routing::is_builtin_china_domain(host) + kavlo::routing::domain_set_matches(host, user);
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_NameTestsOfALongHost);

template <class F>
double lookups_per_second(size_t n, F f) {
  const auto start = std::chrono::steady_clock::now();
  size_t hits = 0;
  for (size_t i = 0; i < n; ++i) hits += f(i);
  benchmark::DoNotOptimize(hits);
  return static_cast<double>(n) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void print_ratios() {
  const auto& f = fixture();
  const double table = lookups_per_second(4000000, [&](size_t i) { return f.table.contains(f.probes[i & 0xFFFF]); });
  const double literal = lookups_per_second(2000, [&](size_t i) { return literal_cn_check(f.v4_probes[i & 0x3FF]); });
  size_t text_bytes = 0;
  for (auto t : *kavlo::routing::builtin_country_networks("CN")) text_bytes += t.size();
  const double speed = table / literal;
  const double size = static_cast<double>(f.default_table.byte_size()) / static_cast<double>(text_bytes);
  std::printf("\nfrozen table (%zu networks, %zu intervals, %zu bytes): %.0f lookups/s\n", f.table.network_count(),
              f.table.interval_count(), f.table.byte_size(), table);
  std::printf("literal \"CN\" check (8788 texts parsed per address): %.0f lookups/s\n", literal);
  std::printf("speed ratio: %.0fx (target >= 1000x): %s\n", speed, speed >= 1000 ? "met" : "MISSED");
  std::printf("default table: %zu bytes for 8804 networks; the 8788 \"CN\" texts: %zu bytes; ratio %.3f (target < 0.5): %s\n",
              f.default_table.byte_size(), text_bytes, size, size < 0.5 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  return 0;
}
