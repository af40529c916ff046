/*
 * Tests ClientConfig reading from TOML and JSON: the default values, what each section accepts,
 * the exact error texts and the refusal of deep nesting. Most tests are tables whose rows run
 * under SCOPED_TRACE with their input text, and the read helper lets one table mix both formats.
 * The cases show that empty input gives the defaults, that sections may also be written as arrays
 * filled by position, and that unknown keys are skipped. TOML errors come framed with line,
 * column, the quoted line and a caret under the bad token; JSON errors end in " at line L column
 * C".
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client/config/config.hpp"

namespace kavlo {
namespace {

enum class Format { Toml, Json };

// Lets table rows name their format, so one loop covers both parsers.
Result<config::ClientConfig> read(Format f, std::string_view text) {
  return f == Format::Toml ? config::ClientConfig::from_toml(text) : config::ClientConfig::from_json(text);
}

using Strings = std::vector<std::string>;

// The config from defaults() is also the expected value for every empty input at the end of this
// test, so changing one default changes both checks.
TEST(Config, DefaultsAreTheDocumentedValues) {
  const config::ClientConfig c = config::ClientConfig::defaults();
  EXPECT_EQ(c.server_address, "wss://localhost:443/api/v1/ws");
  EXPECT_FALSE(c.sni_hostname);
  EXPECT_EQ(c.identity_key_file, "identity.key");
  EXPECT_FALSE(c.server_public_key);
  EXPECT_FALSE(c.prekey_bundle);
  EXPECT_EQ(c.tls_fingerprint, transport::TlsFingerprint::Chrome);
  EXPECT_FALSE(c.data_dir.empty());

  EXPECT_EQ(c.socks5.listen_address, "127.0.0.1:1080");
  EXPECT_TRUE(c.socks5.udp_associate);
  EXPECT_FALSE(c.socks5.auth_enabled);
  EXPECT_TRUE(c.socks5.multiplex);
  EXPECT_EQ(c.socks5.mux_path, "");
  EXPECT_FALSE(c.http_proxy.enabled);
  EXPECT_EQ(c.http_proxy.listen_address, "127.0.0.1:8118");
  EXPECT_FALSE(c.http_proxy.auth_enabled);
  EXPECT_FALSE(c.http_proxy.auth_username);
  EXPECT_TRUE(c.http_proxy.multiplex);
  EXPECT_FALSE(c.dns_proxy.enabled);
  EXPECT_EQ(c.dns_proxy.listen_address, "127.0.0.1:5353");
  // Vectors compare element by element, so the order of the nameservers is part of the default.
  EXPECT_EQ(c.dns_proxy.nameservers, (Strings{"223.5.5.5:53", "1.1.1.1:53", "8.8.8.8:53"}));

  EXPECT_FALSE(c.tun.enabled);
  EXPECT_FALSE(c.tun.interface_name);
  // These list defaults hold only when no tun section is given. A present tun section, even an
  // empty one, starts from one DNS server and no routes, as ReadsEveryKind shows.
  EXPECT_EQ(c.tun.dns_servers, (Strings{"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(c.tun.routes, Strings{"0.0.0.0/0"});
  EXPECT_EQ(c.tun.mtu, 1420);
  EXPECT_TRUE(c.network.ipv6_enabled);
  EXPECT_TRUE(c.network.prefer_ipv4);
  EXPECT_TRUE(c.network.dns_cache_enabled);
  EXPECT_EQ(c.network.dns_cache_ttl, 14400u);
  EXPECT_EQ(c.network.dns_cache_size, 1000u);
  EXPECT_TRUE(c.network.dns_servers.empty());
  EXPECT_EQ(c.performance.worker_threads, 4u);
  EXPECT_EQ(c.performance.recv_buffer_size, 262144u);
  EXPECT_EQ(c.performance.send_buffer_size, 262144u);
  EXPECT_EQ(c.performance.crypto_worker_count, 4u);

  EXPECT_FALSE(c.split_tunnel.enabled);
  EXPECT_FALSE(c.split_tunnel.bypass_networks_file);
  EXPECT_EQ(c.split_tunnel.auto_reload_interval, 86400u);
  EXPECT_EQ(c.split_tunnel.builtin_bypass_countries, Strings{"CN"});
  EXPECT_FALSE(c.split_tunnel.block_ads);
  EXPECT_TRUE(c.split_tunnel.bypass_networks.empty());
  EXPECT_FALSE(c.server_identity.fingerprint);
  EXPECT_TRUE(c.server_identity.trust_on_first_use);
  EXPECT_EQ(c.server_identity.known_hosts_file, "known_hosts.json");
  // strict and strict_mode are two fields with opposite defaults; setting one leaves the other as
  // it is.
  EXPECT_TRUE(c.server_identity.strict);
  EXPECT_FALSE(c.server_identity.strict_mode);

  // Empty documents, empty sections and empty positional forms all read as the defaults.
  const struct {
    Format format;
    const char* text;
  } kEmpty[] = {
      {Format::Toml, ""},
      {Format::Toml, "[socks5]\n"},
      {Format::Toml, "# nothing\n\n[split_tunnel]\n[server_identity]\n"},
      {Format::Json, "{}"},
      {Format::Json, "[]"},
      {Format::Json, " {\"split_tunnel\": {}, \"network\": []} \n"},
  };
  // Each empty form must equal the full default config through operator==, not just parse.
  for (const auto& e : kEmpty) {
    SCOPED_TRACE(e.text);
    auto r = read(e.format, e.text);
    // ASSERT returns from the whole test, so one failed parse skips the rows after it; the message
    // carries the parser's error text.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c);
  }
}

// Each row parses its text, then its check looks only at the fields it names; every other field
// may hold anything.
TEST(Config, ReadsEveryKind) {
  const struct {
    Format format;
    const char* text;
    // The check runs on the parsed config only after the parse has succeeded.
    std::function<void(const config::ClientConfig&)> check;
  } kCases[] = {
      // Top level, strings kept exactly as written.
      {Format::Toml,
       "server_address = \" wss://h:1/p \"\nsni_hostname = \"\"\nidentity_key_file = \"~/k\"\nserver_public_key = \"pk\"\n"
       "prekey_bundle = \"b.json\"\ntls_fingerprint = \"Safari\"\ndata_dir = \"$HOME/d\"",
       [](const config::ClientConfig& c) {
         // Strings are stored verbatim: the spaces around the address stay, "~" and "$HOME" are
         // not expanded, and an empty sni_hostname is set but empty, unlike an absent one.
         EXPECT_EQ(c.server_address, " wss://h:1/p ");
         EXPECT_EQ(c.sni_hostname, "");
         EXPECT_EQ(c.identity_key_file, "~/k");
         EXPECT_EQ(c.server_public_key, "pk");
         EXPECT_EQ(c.prekey_bundle, "b.json");
         EXPECT_EQ(c.tls_fingerprint, transport::TlsFingerprint::Safari);
         EXPECT_EQ(c.data_dir, "$HOME/d");
       }},
      {Format::Json, R"({"sni_hostname": null, "tls_fingerprint": "None", "prekey_bundle": "b"})",
       [](const config::ClientConfig& c) {
         // A JSON null for an optional field leaves it unset. "None" is one of the fingerprint
         // names and must be spelt with its capital.
         EXPECT_FALSE(c.sni_hostname);
         EXPECT_EQ(c.tls_fingerprint, transport::TlsFingerprint::None);
         EXPECT_EQ(c.prekey_bundle, "b");
       }},
      {Format::Json, R"(["wss://x:1/", null, "k", null, null, {}, {"enabled": true}, {}, {}, {}, {}, {}, {}, "Firefox", "/d"])",
       [](const config::ClientConfig& c) {
         // The whole config as a JSON array filled by position: element 0 is server_address,
         // element 6 the tun section, element 13 tls_fingerprint and element 14 data_dir; the
         // nulls leave optional fields unset.
         EXPECT_EQ(c.server_address, "wss://x:1/");
         EXPECT_TRUE(c.tun.enabled);
         EXPECT_EQ(c.tls_fingerprint, transport::TlsFingerprint::Firefox);
         EXPECT_EQ(c.data_dir, "/d");
       }},
      // Proxy sections: each keeps its own values; positional forms.
      {Format::Toml,
       "[socks5]\nlisten_address = \"0.0.0.0:1\"\nmultiplex = false\nmux_path = \"/m\"\nauth_enabled = true\n"
       "[http_proxy]\nenabled = true\nlisten_address = \"127.0.0.1:2\"\nauth_enabled = true\nauth_username = \"u\"\n"
       "auth_password = \"\"\nmux_path = \"/h\"\n[dns_proxy]\nnameservers = []\n[unknown.deep]\nx = [1, { a = 2 }]",
       [](const config::ClientConfig& c) {
         // Sections are independent: socks5 turns multiplex off while http_proxy keeps true. An
         // empty nameservers array replaces the three defaults rather than falling back to them,
         // and the unknown nested table is skipped.
         EXPECT_EQ(c.socks5.listen_address, "0.0.0.0:1");
         EXPECT_FALSE(c.socks5.multiplex);
         EXPECT_EQ(c.socks5.mux_path, "/m");
         EXPECT_TRUE(c.socks5.auth_enabled);
         EXPECT_TRUE(c.http_proxy.enabled);
         EXPECT_EQ(c.http_proxy.listen_address, "127.0.0.1:2");
         EXPECT_EQ(c.http_proxy.auth_username, "u");
         EXPECT_EQ(c.http_proxy.auth_password, "");
         EXPECT_TRUE(c.http_proxy.multiplex);
         EXPECT_EQ(c.http_proxy.mux_path, "/h");
         EXPECT_TRUE(c.dns_proxy.nameservers.empty());
       }},
      {Format::Toml, "socks5 = [\"0.0.0.0:9\"]\ndns_proxy = [true]",
       [](const config::ClientConfig& c) {
         // A short positional array fills the leading fields only: socks5's first is
         // listen_address and dns_proxy's first is enabled, and the rest, such as the three
         // nameservers, keep their defaults.
         EXPECT_EQ(c.socks5.listen_address, "0.0.0.0:9");
         EXPECT_TRUE(c.socks5.multiplex);
         EXPECT_TRUE(c.dns_proxy.enabled);
         EXPECT_EQ(c.dns_proxy.nameservers.size(), 3u);
       }},
      {Format::Toml, "socks5 = [\"a\", false, true, \"u\", \"p\", false, \"/m\", \"surplus\", 5]",
       [](const config::ClientConfig& c) {
         // By position, index 1 is udp_associate, index 4 auth_password and index 6 mux_path. The
         // two surplus items are accepted in TOML, while JSON rejects one extra item with
         // "trailing characters" in JsonErrors.
         EXPECT_FALSE(c.socks5.udp_associate);
         EXPECT_EQ(c.socks5.auth_password, "p");
         EXPECT_EQ(c.socks5.mux_path, "/m");
       }},
      {Format::Json, R"({"socks5": {"bogus": {"a": [1, null]}, "multiplex": false}, "http_proxy": {"multiplex": true}})",
       [](const config::ClientConfig& c) {
         // An unknown key with a nested value is skipped in JSON as well, and the other keys of
         // the same object still apply.
         EXPECT_FALSE(c.socks5.multiplex);
         EXPECT_TRUE(c.http_proxy.multiplex);
       }},
      // tun: a present section has its own defaults for dns_servers and routes.
      {Format::Toml, "[tun]\nenabled = true",
       [](const config::ClientConfig& c) {
         // With the section present but only enabled given, dns_servers falls to the single
         // section default and routes to empty, unlike defaults(), while mtu keeps 1420.
         EXPECT_TRUE(c.tun.enabled);
         EXPECT_EQ(c.tun.dns_servers, Strings{"1.1.1.1"});
         EXPECT_TRUE(c.tun.routes.empty());
         EXPECT_EQ(c.tun.mtu, 1420);
       }},
      {Format::Json, R"({"tun": []})",
       [](const config::ClientConfig& c) {
         // An empty JSON array counts as a present tun section, so it gets the same section
         // defaults as an empty table.
         EXPECT_EQ(c.tun.dns_servers, Strings{"1.1.1.1"});
         EXPECT_TRUE(c.tun.routes.empty());
       }},
      {Format::Json, R"({"tun": [true, "utun7"]})",
       [](const config::ClientConfig& c) {
         // By position, tun's first item is enabled and its second interface_name.
         EXPECT_TRUE(c.tun.enabled);
         EXPECT_EQ(c.tun.interface_name, "utun7");
         EXPECT_EQ(c.tun.dns_servers, Strings{"1.1.1.1"});
       }},
      {Format::Toml, "tun = { interface_name = \"t0\", ip_address = \"10.0.0.2\", dns_servers = [\"9.9.9.9\"], routes = [\"10.0.0.0/8\"], mtu = 65535 }",
       [](const config::ClientConfig& c) {
         // 65535, the top of the u16 range, is accepted for mtu; 65536 fails in both error tables.
         EXPECT_EQ(c.tun.interface_name, "t0");
         EXPECT_EQ(c.tun.ip_address, "10.0.0.2");
         EXPECT_EQ(c.tun.dns_servers, Strings{"9.9.9.9"});
         EXPECT_EQ(c.tun.routes, Strings{"10.0.0.0/8"});
         EXPECT_EQ(c.tun.mtu, 65535);
       }},
      {Format::Json, R"({"tun": {"mtu": 0, "interface_name": null}})",
       [](const config::ClientConfig& c) {
         // mtu 0 passes, as no range is checked beyond the type. A null interface_name leaves it
         // unset.
         EXPECT_EQ(c.tun.mtu, 0);
         EXPECT_FALSE(c.tun.interface_name);
       }},
      // network and performance.
      {Format::Toml,
       "[network]\nipv6_enabled = false\nprefer_ipv4 = false\ndns_cache_enable = false\ndns_cache_ttl = 0\n"
       "dns_cache_size = 18\ndns_servers = [\"127.0.0.1:5300\"]\n[performance]\nworker_threads = 0\ncrypto_worker_count = 9",
       [](const config::ClientConfig& c) {
         EXPECT_FALSE(c.network.ipv6_enabled);
         EXPECT_FALSE(c.network.prefer_ipv4);
         // The key is written dns_cache_enable in the text above, so it counts as unknown and the
         // field keeps true.
         EXPECT_TRUE(c.network.dns_cache_enabled);  // the misspelt key is skipped
         EXPECT_EQ(c.network.dns_cache_ttl, 0u);
         EXPECT_EQ(c.network.dns_cache_size, 18u);
         EXPECT_EQ(c.network.dns_servers, Strings{"127.0.0.1:5300"});
         // worker_threads 0 is accepted, and recv_buffer_size, not given, keeps its default.
         EXPECT_EQ(c.performance.worker_threads, 0u);
         EXPECT_EQ(c.performance.recv_buffer_size, 262144u);
         EXPECT_EQ(c.performance.crypto_worker_count, 9u);
       }},
      {Format::Json, R"({"network": {"dns_cache_ttl": 18446744073709551615}, "performance": [1, 2, 3, 4]})",
       [](const config::ClientConfig& c) {
         // 18446744073709551615 is the largest u64 and is taken whole. In the performance array
         // the third item, 3, lands in send_buffer_size.
         EXPECT_EQ(c.network.dns_cache_ttl, 18446744073709551615u);
         EXPECT_EQ(c.performance.send_buffer_size, 3u);
       }},
      // split_tunnel: both spellings fill the same field; other cases match nothing.
      {Format::Toml,
       "[split_tunnel]\nenabled = true\nbypassNetworksFile = \"n.txt\"\nbypass_domains_file = \"d.txt\"\n"
       "tunnelNetworksFile = \"tn\"\ntunnel_domains_file = \"td\"\nauto_reload_interval = 0\n"
       "builtinBypassCountries = []\nblock_ads = true\nadBlockFile = \"ads\"\nbypass_networks = [\"10.0.0.0/8\"]\n"
       "Enabled = false\nBlockAds = false",
       [](const config::ClientConfig& c) {
         // Each split_tunnel key is accepted in snake_case and in camelCase. Other spellings, such
         // as "Enabled" and "BlockAds", are unknown keys, so they don't override the true values
         // set earlier.
         const auto& s = c.split_tunnel;
         EXPECT_TRUE(s.enabled);
         EXPECT_EQ(s.bypass_networks_file, "n.txt");
         EXPECT_EQ(s.bypass_domains_file, "d.txt");
         EXPECT_EQ(s.tunnel_networks_file, "tn");
         EXPECT_EQ(s.tunnel_domains_file, "td");
         EXPECT_EQ(s.auto_reload_interval, 0u);
         EXPECT_TRUE(s.builtin_bypass_countries.empty());
         EXPECT_TRUE(s.block_ads);
         EXPECT_EQ(s.ad_block_file, "ads");
         EXPECT_EQ(s.bypass_networks, Strings{"10.0.0.0/8"});
       }},
      {Format::Json, R"({"split_tunnel": {"blockAds": true, "adBlockFile": null, "builtin_bypass_countries": ["cn"]}})",
       [](const config::ClientConfig& c) {
         // The camelCase blockAds works in JSON too, a null file name stays unset, and country
         // codes are kept in the case they were written.
         EXPECT_TRUE(c.split_tunnel.block_ads);
         EXPECT_FALSE(c.split_tunnel.ad_block_file);
         EXPECT_EQ(c.split_tunnel.builtin_bypass_countries, Strings{"cn"});
       }},
      {Format::Json, R"({"split_tunnel": [true, null, null, null, null, 5]})",
       [](const config::ClientConfig& c) {
         // By position, item 0 is enabled and item 5 auto_reload_interval; the nulls leave the
         // four file fields unset, and builtin_bypass_countries, not reached, keeps its "CN"
         // default.
         EXPECT_TRUE(c.split_tunnel.enabled);
         EXPECT_EQ(c.split_tunnel.auto_reload_interval, 5u);
         EXPECT_EQ(c.split_tunnel.builtin_bypass_countries, Strings{"CN"});
       }},
      // server_identity: strict and strict_mode are separate.
      {Format::Toml, "[server_identity]\nstrict_mode = true",
       [](const config::ClientConfig& c) {
         // Setting strict_mode leaves strict and trust_on_first_use at their true defaults.
         EXPECT_TRUE(c.server_identity.strict_mode);
         EXPECT_TRUE(c.server_identity.strict);
         EXPECT_TRUE(c.server_identity.trust_on_first_use);
       }},
      {Format::Json, R"({"server_identity": {"fingerprint": null, "strict": false, "known_hosts_file": "kh.json"}})",
       [](const config::ClientConfig& c) {
         // Only strict is turned off here; strict_mode stays at its false default and fingerprint
         // stays unset through the null.
         EXPECT_FALSE(c.server_identity.fingerprint);
         EXPECT_FALSE(c.server_identity.strict);
         EXPECT_FALSE(c.server_identity.strict_mode);
         EXPECT_EQ(c.server_identity.known_hosts_file, "kh.json");
       }},
      {Format::Toml, "server_identity = [\"ab:cd\", false]",
       [](const config::ClientConfig& c) {
         // By position, server_identity's first item is fingerprint and its second
         // trust_on_first_use.
         EXPECT_EQ(c.server_identity.fingerprint, "ab:cd");
         EXPECT_FALSE(c.server_identity.trust_on_first_use);
       }},
      // A byte-order mark is skipped in TOML.
      {Format::Toml, "\xEF\xBB\xBF[tun]\nmtu = 1400", [](const config::ClientConfig& c) { EXPECT_EQ(c.tun.mtu, 1400); }},
  };
  // Rows run in order, and a failed parse stops the test before the next row.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = read(c.format, c.text);
    ASSERT_TRUE(r) << r.error().message();
    c.check(*r);
  }

  // The two spellings of a split-tunnel key read the same.
  auto camel = config::ClientConfig::from_toml("[split_tunnel]\nblockAds = true");
  auto snake = config::ClientConfig::from_toml("[split_tunnel]\nblock_ads = true");
  ASSERT_TRUE(camel && snake);
  // The two spellings must give equal configs, not just the same block_ads value.
  EXPECT_EQ(*camel, *snake);
}

TEST(Config, TomlErrors) {
  const struct {
    const char* text;
    const char* want;
  } kCases[] = {
      {"[tun]\nmtu = \"x\"",
       "TOML parse error at line 2, column 7\n"
       "  |\n"
       "2 | mtu = \"x\"\n"
       "  |       ^^^\n"
       "invalid type: string \"x\", expected u16"},
      {"\n\n\n\n\n\n\n\n\n[tun]\nmtu = -1",
       "TOML parse error at line 11, column 7\n"
       "   |\n"
       "11 | mtu = -1\n"
       "   |       ^^\n"
       "invalid value: integer `-1`, expected u16"},
      {"[tun]\nmtu = 65536",
       "TOML parse error at line 2, column 7\n  |\n2 | mtu = 65536\n  |       ^^^^^\n"
       "invalid value: integer `65536`, expected u16"},
      {"[tun]\nmtu = 1979-05-27",
       "TOML parse error at line 2, column 7\n  |\n2 | mtu = 1979-05-27\n  |       ^^^^^^^^^^\n"
       "invalid type: map, expected u16"},
      {"tls_fingerprint = \"chrome\"",
       "TOML parse error at line 1, column 19\n  |\n1 | tls_fingerprint = \"chrome\"\n  |                   ^^^^^^^^\n"
       "unknown variant `chrome`, expected one of `Chrome`, `Firefox`, `Safari`, `None`"},
      // Two names of one key: the section is pointed at, the camelCase name shown.
      {"[split_tunnel]\nbypass_networks = []\nbypassNetworks = []",
       "TOML parse error at line 1, column 1\n  |\n1 | [split_tunnel]\n  | ^^^^^^^^^^^^^^\n"
       "duplicate field `bypassNetworks`"},
      {"split_tunnel = { blockAds = true, block_ads = true }",
       "TOML parse error at line 1, column 16\n  |\n1 | split_tunnel = { blockAds = true, block_ads = true }\n"
       "  |                ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
       "duplicate field `blockAds`"},
      {"[dns_proxy]\nnameservers = [\"1.1.1.1\", 53]",
       "TOML parse error at line 2, column 27\n  |\n2 | nameservers = [\"1.1.1.1\", 53]\n  |                           ^^\n"
       "invalid type: integer `53`, expected a string"},
      {"socks5 = 5",
       "TOML parse error at line 1, column 10\n  |\n1 | socks5 = 5\n  |          ^\n"
       "invalid type: integer `5`, expected struct Socks5Config"},
      {"server_identity = { strict = \"yes\" }",
       "TOML parse error at line 1, column 30\n  |\n1 | server_identity = { strict = \"yes\" }\n"
       "  |                              ^^^^^\n"
       "invalid type: string \"yes\", expected a boolean"},
      {"[performance]\nworker_threads = 1.5",
       "TOML parse error at line 2, column 18\n  |\n2 | worker_threads = 1.5\n  |                  ^^^\n"
       "invalid type: floating point `1.5`, expected usize"},
      {"[split_tunnel]\nautoReloadInterval = -1",
       "TOML parse error at line 2, column 22\n  |\n2 | autoReloadInterval = -1\n  |                      ^^\n"
       "invalid value: integer `-1`, expected u64"},
      {"data_dir = 5",
       "TOML parse error at line 1, column 12\n  |\n1 | data_dir = 5\n  |            ^\n"
       "invalid type: integer `5`, expected path string"},
      // The first problem in the file wins, not the first key by name.
      {"[tun]\nmtu = \"x\"\nenabled = 5\n[dns_proxy]\nenabled = 1",
       "TOML parse error at line 2, column 7\n  |\n2 | mtu = \"x\"\n  |       ^^^\n"
       "invalid type: string \"x\", expected u16"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = config::ClientConfig::from_toml(c.text);
    // ASSERT_FALSE stops the test if any bad text is accepted, before its message is compared.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }

  // Syntax errors carry the parser's own reason in the same frame.
  auto dup = config::ClientConfig::from_toml("a = 1\na = 2\n");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message().starts_with("TOML parse error at line 2, column ")) << dup.error().message();
  EXPECT_NE(dup.error().message().find("\n2 | a = 2\n"), std::string::npos) << dup.error().message();

  // Letters outside ASCII where the parser looks for whitespace (Latin, Cyrillic,
  // CJK, Arabic presentation forms) are plain syntax errors.
  for (const char* text : {"a\xc3\xa9 = 1", "x = 1 \xd0\x96", "x = [1\xe3\x80\x81]", "a\xef\xba\xbf = 1"}) {
    SCOPED_TRACE(text);
    auto r = config::ClientConfig::from_toml(text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("TOML parse error at line 1, column ")) << r.error().message();
  }
}

// JSON errors have no frame: the reason is followed by " at line L column C". A row with nullptr
// must parse instead. Unlike TOML, a leading byte-order mark fails here, and an empty text fails
// at column 0.
TEST(Config, JsonErrors) {
  const struct {
    const char* text;
    const char* want;
  } kCases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected struct ClientConfig at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"server_address": "a", "server_address": "a"})", "duplicate field `server_address` at line 1 column 40"},
      {R"({"server_address": null})", "invalid type: unit value, expected a string at line 1 column 23"},
      {R"({"sni_hostname": 5})", "invalid type: integer `5`, expected a string at line 1 column 18"},
      {R"({"tun": {"mtu": 65536}})", "invalid value: integer `65536`, expected u16 at line 1 column 21"},
      {R"({"tun": {"mtu": 1.5}})", "invalid type: floating point `1.5`, expected u16 at line 1 column 19"},
      {R"({"tun": {"mtu": null}})", "invalid type: unit value, expected u16 at line 1 column 20"},
      {"{\n  \"tun\": {\n    \"mtu\": \"x\"\n  }\n}", "invalid type: string \"x\", expected u16 at line 3 column 14"},
      {R"({"tun": [true, "n", null, [], [], 1420, 0]})", "trailing characters at line 1 column 41"},
      {R"({"socks5": ["a", true, false, null, null, true, "", 1]})", "trailing characters at line 1 column 53"},
      {R"({"http_proxy": {"multiplex": true, "multiplex": true}})", "duplicate field `multiplex` at line 1 column 46"},
      {R"({"split_tunnel": {"bypass_networks": [], "bypassNetworks": []}})",
       "duplicate field `bypassNetworks` at line 1 column 57"},
      {R"({"split_tunnel": {"autoReloadInterval": -1}})", "invalid value: integer `-1`, expected u64 at line 1 column 42"},
      {R"({"server_identity": {"known_hosts_file": null}})",
       "invalid type: unit value, expected path string at line 1 column 45"},
      {R"({"tls_fingerprint": "chrome"})",
       "unknown variant `chrome`, expected one of `Chrome`, `Firefox`, `Safari`, `None` at line 1 column 28"},
      {R"({"network": "x"})", "invalid type: string \"x\", expected struct NetworkConfig at line 1 column 15"},
      {R"({"data_dir": "/x"} {})", "trailing characters at line 1 column 20"},
      {R"({"data_dir": "/x"})"
       "\n \t\r\n",
       nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = config::ClientConfig::from_json(c.text);
    // Trailing whitespace, newlines included, after the value is allowed, so this row must parse.
    if (c.want == nullptr) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Nesting is refused at a fixed depth, not by running out of stack.
TEST(Config, DeepNestingIsRefused) {
  const std::string deep(100000, '[');
  // The prefix {"x": is six characters, so column 134 is the 128th '[' and the refusal comes
  // there.
  auto json = config::ClientConfig::from_json(R"({"x": )" + deep);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message(), "recursion limit exceeded at line 1 column 134");

  std::string dotted = "[a";
  for (int i = 0; i < 100000; ++i) dotted += ".a";
  std::string inline_tables;
  for (int i = 0; i < 100000; ++i) inline_tables += "{ b = ";
  for (const std::string& text : {"x = " + deep, dotted + "]", "x = " + inline_tables, dotted.substr(1) + " = 1"}) {
    auto r = config::ClientConfig::from_toml(text);
    ASSERT_FALSE(r);
    // Only the first 80 characters are printed on failure, since the quoted line holds the whole
    // long input.
    EXPECT_TRUE(r.error().message().starts_with("TOML parse error at line 1, column ")) << r.error().message().substr(0, 80);
    EXPECT_TRUE(r.error().message().ends_with("\nrecursion limit exceeded"));
  }

  // Ordinary nesting inside unknown keys is fine.
  EXPECT_TRUE(config::ClientConfig::from_toml("x = " + std::string(40, '[') + std::string(40, ']')));
  EXPECT_TRUE(config::ClientConfig::from_json(R"({"x": )" + std::string(100, '[') + std::string(100, ']') + "}"));
}

}  // namespace
}  // namespace kavlo
