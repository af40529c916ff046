// kavlo-test-server: the test server as a program, for demos and benchmarks.
//   kavlo-test-server [--state-dir DIR] [--host ADDR] [--port N] [--dns-name NAME=IP[,IP...]]...
//                     [--tun-device NAME] [-v]
// It prints "listening on ADDR:PORT", the certificate to trust and the
// prekey bundle file, then serves until SIGINT or SIGTERM. Paths ending in
// "/tun" get the full-tunnel session (addresses from 198.18.0.0/24, ICMP
// echo answered for the gateway 198.18.0.1; with --tun-device, packets go to
// and from the TUN device NAME, 198.18.0.1/24, instead), paths ending in "/mux" the
// multiplexed tunnel, paths ending in "/dns" the DNS endpoint (the names
// given with --dns-name, TTL 300; every other name fails), other paths a
// relay; relay and flow targets must be on loopback ("localhost" and names
// under ".localhost" resolve to 127.0.0.1).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/log.hpp"
#include "core/memory_tuning.hpp"
#include "core/parse_int.hpp"
#include "test_server.hpp"

int main(int argc, char** argv) {
  kavlo::keep_freed_memory_in_hand();
  kavlo::test_server::Options opts;
  opts.state_dir = "kavlo-test-server-state";
  opts.tun.enabled = true;  // "/tun" paths get the full-tunnel session
  opts.sessions.enabled = true;  // "/mux" paths and the other paths: multiplexed tunnel and relays
  opts.dns.enabled = true;       // "/dns" paths get the DNS endpoint
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--state-dir") {
      opts.state_dir = value();
    } else if (a == "--host") {
      opts.listen_host = value();
    } else if (a == "--port") {
      auto port = kavlo::parse_digits<uint16_t>(value());
      if (!port) {
        std::fprintf(stderr, "--port needs a number from 0 to 65535\n");
        return 2;
      }
      opts.port = *port;
    } else if (a == "--dns-name") {
      std::string v = value();
      auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0) {
        std::fprintf(stderr, "--dns-name needs NAME=IP[,IP...]\n");
        return 2;
      }
      kavlo::test_server::DnsName& entry = opts.dns.names[v.substr(0, eq)];
      for (size_t at = eq + 1; at <= v.size();) {
        size_t comma = v.find(',', at);
        if (comma == std::string::npos) comma = v.size();
        entry.ipv4.push_back(v.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (a == "--tun-device") {
      opts.tun.device = value();
    } else if (a == "-v") {
      kavlo::log::configure(kavlo::log::Level::Debug, false);
    } else {
      std::fprintf(stderr,
                   "usage: kavlo-test-server [--state-dir DIR] [--host ADDR] [--port N] "
                   "[--dns-name NAME=IP[,IP...]]... [--tun-device NAME] [-v]\n");
      return a == "--help" ? 0 : 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the serving thread inherits the mask

  auto server = kavlo::test_server::TestServer::start(opts);
  if (!server) {
    std::fprintf(stderr, "Error: %s\n", server.error().report().c_str());
    return 1;
  }
  std::printf("listening on %s:%u\ncertificate %s\nbundle %s\n", opts.listen_host.c_str(), (*server)->port(),
              (*server)->cert_file().c_str(), (*server)->bundle_file().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*server)->stop();
  return 0;
}
