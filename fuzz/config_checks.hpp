/*
 * Gives the fuzz targets one check over a read client configuration: check_config passes the
 * listed text fields of ClientConfig and its nested sections to check_text overloads, and the
 * process aborts at the first text valid_utf8 refuses. The optional and list overloads fall
 * through to the string form, so an empty optional or empty list passes unchecked.
 */
#pragma once
// What holds of any configuration either reader accepts: every text in it is
// valid UTF-8, since both formats refuse other strings.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "client/config/config.hpp"
#include "core/utf8.hpp"

namespace kavlo::fuzz {

inline void check_text(const std::string& s) {
  // abort ends the run at once, so the fuzzer keeps the input that produced the bad text as a
  // failing case.
  if (!valid_utf8(s)) abort();
}
inline void check_text(const std::optional<std::string>& s) {
  if (s) check_text(*s);
}
inline void check_text(const std::vector<std::string>& list) {
  for (const auto& s : list) check_text(s);
}

// Only fields named here are checked; a new text field in ClientConfig needs its own line to be
// covered.
inline void check_config(const config::ClientConfig& c) {
  check_text(c.server_address);
  check_text(c.sni_hostname);
  check_text(c.identity_key_file);
  check_text(c.server_public_key);
  check_text(c.prekey_bundle);
  check_text(c.data_dir);
  check_text(c.socks5.listen_address);
  check_text(c.socks5.auth_username);
  check_text(c.socks5.auth_password);
  check_text(c.socks5.mux_path);
  check_text(c.http_proxy.listen_address);
  check_text(c.http_proxy.auth_username);
  check_text(c.http_proxy.auth_password);
  check_text(c.http_proxy.mux_path);
  check_text(c.dns_proxy.listen_address);
  check_text(c.dns_proxy.nameservers);
  check_text(c.tun.interface_name);
  check_text(c.tun.ip_address);
  check_text(c.tun.dns_servers);
  check_text(c.tun.routes);
  check_text(c.network.dns_servers);
  check_text(c.split_tunnel.bypass_networks_file);
  check_text(c.split_tunnel.bypass_domains_file);
  check_text(c.split_tunnel.tunnel_networks_file);
  check_text(c.split_tunnel.tunnel_domains_file);
  check_text(c.split_tunnel.builtin_bypass_countries);
  check_text(c.split_tunnel.ad_block_file);
  check_text(c.split_tunnel.bypass_networks);
  check_text(c.server_identity.fingerprint);
  check_text(c.server_identity.known_hosts_file);
}

}  // namespace kavlo::fuzz
