/*
 * Starts a test server with full-tunnel sessions enabled, reads the X3DH prekey bundle it
 * publishes, and builds client credentials around a freshly generated identity key. `endpoint` and
 * `connect` then point the client at the server's tunnel path. Both rely on `server_` and
 * `credentials_`, so `start_tun` must run first. `echo_request` builds a raw IPv4 ICMP packet with
 * valid checksums for the tests to send through the tunnel.
 */
#pragma once
// A test server serving full-tunnel sessions, and a client identity for them.

#include <fstream>
#include <memory>

#include "client/tunnel/vpn_tunnel.hpp"
#include "client/tunnel/fixture.hpp"
#include "core/crypto/keys.hpp"
#include "core/crypto/x3dh.hpp"
#include "core/text_file.hpp"
#include "core/protocol/ip_addr.hpp"

namespace kavlo::tunnel::testing {

inline constexpr const char* kTunPath = "/api/v1/ws/tun";

class VpnServerFixture : public ServerFixture {
 protected:
  void start_tun(test_server::TunOptions tun = {}) {
    tun.enabled = true;
    // Unless the caller supplies its own, the server records into `record_`, so tests can read
    // back the frames and keepalives it received.
    if (!tun.record) tun.record = record_;
    test_server::Options o;
    o.tun = std::move(tun);
    start(std::move(o));
    // The bundle is read only after `start`, from the file the server writes; a failed ASSERT
    // returns from this void method early.
    auto text = read_text_file(server_->bundle_file());
    ASSERT_TRUE(text);
    auto bundle = crypto::X3DHPublicBundle::from_json(*text);
    ASSERT_TRUE(bundle) << bundle.error().report();
    credentials_.identity_key = std::make_shared<const crypto::IdentityKeyPair>(crypto::generate_identity());
    credentials_.prekey_bundle = std::make_shared<const crypto::X3DHPublicBundle>(std::move(*bundle));
    identity_cfg_.known_hosts_file = (keys_.path() / "known_hosts.json").string();
  }

  // endpoint is the test server's full-tunnel path on `port`.
  session::ServerEndpoint endpoint(uint16_t port) const {
    return {"127.0.0.1", port, kTunPath, std::nullopt, TlsFingerprint::Chrome, identity_cfg_};
  }

  asio::awaitable<Result<VpnTunnelHandle>> connect(std::chrono::milliseconds wait = kVirtualIpWait) {
    return connect_vpn_tunnel(endpoint(server_->port()), credentials_, wait);
  }

  std::shared_ptr<test_server::TunRecord> record_ = std::make_shared<test_server::TunRecord>();
  TempDir keys_;
  session::Credentials credentials_;
  config::ServerIdentityConfig identity_cfg_;
};

// echo_request is an ICMP echo request from `src` to 198.18.0.1 carrying `data`.
inline Bytes echo_request(std::array<uint8_t, 4> src, std::string_view data, uint16_t seq = 1) {
  // A 20-byte IPv4 header plus an 8-byte ICMP header come before the data; "abcdefgh" gives 36
  // bytes.
  Bytes p(28 + data.size());
  // 0x45 means version 4 with a five-word (20-byte) header.
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  p[16] = 198, p[17] = 18, p[18] = 0, p[19] = 1;
  auto sum = [](ByteView b) {
    uint32_t s = 0;
    // Ones'-complement sum of big-endian 16-bit words; an odd final byte counts as the high half
    // of a word.
    for (size_t i = 0; i + 1 < b.size(); i += 2) s += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
    if (b.size() % 2) s += static_cast<uint32_t>(b.back() << 8);
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint16_t>(~s);
  };
  // The header checksum is computed while bytes 10–11 are still zero.
  uint16_t ip_sum = sum(ByteView(p).first(20));
  p[10] = static_cast<uint8_t>(ip_sum >> 8);
  p[11] = static_cast<uint8_t>(ip_sum);
  p[20] = 8;  // echo request
  p[24] = 0x12, p[25] = 0x34;
  p[26] = static_cast<uint8_t>(seq >> 8);
  p[27] = static_cast<uint8_t>(seq);
  std::copy(data.begin(), data.end(), p.begin() + 28);
  // Covers the ICMP header and data, while its own checksum field is still zero.
  uint16_t icmp_sum = sum(ByteView(p).subspan(20));
  p[22] = static_cast<uint8_t>(icmp_sum >> 8);
  p[23] = static_cast<uint8_t>(icmp_sum);
  return p;
}

}  // namespace kavlo::tunnel::testing
