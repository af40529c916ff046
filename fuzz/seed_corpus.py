#!/usr/bin/python3
"""Writes the fuzzers' seed corpus (fuzz/corpus/<fuzzer>/) from the vector files.

    /usr/bin/python3 fuzz/seed_corpus.py
"""
import hashlib
import os
import pathlib

top = pathlib.Path(__file__).resolve().parent.parent
vectors = top / "tests/vectors/protocol"
corpus = top / "fuzz/corpus"


def blocks(name):
    cur = {}
    for line in (vectors / name).read_text().splitlines() + [""]:
        if not line:
            if cur:
                yield cur
            cur = {}
        elif not line.startswith("#"):
            k, _, v = line.partition(":")
            cur[k] = v.strip()


def seed(fuzzer, data):
    d = corpus / fuzzer
    d.mkdir(parents=True, exist_ok=True)
    (d / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


binary = {"ratchet": ("fuzz_ratchet_message", "wire"), "control": ("fuzz_control_message", "wire"),
          "mux": ("fuzz_mux_frame", "wire"), "unpad": ("fuzz_padding", "frame"),
          "target": ("fuzz_target_address", "wire")}
for b in blocks("binary_vectors.txt"):
    if b.get("kind") in binary:
        fuzzer, key = binary[b["kind"]]
        seed(fuzzer, bytes.fromhex(b[key]))
    if b.get("kind") == "target":
        seed("fuzz_target_address", b["target"].encode())

json_fuzzers = {"handshake": "fuzz_handshake_message", "virtual_ip": "fuzz_payload_json",
                "dns_response": "fuzz_payload_json"}
if (vectors / "json_vectors.txt").exists():
    for b in blocks("json_vectors.txt"):
        if b.get("kind") in json_fuzzers and "json" in b:
            seed(json_fuzzers[b["kind"]], b["json"].encode())


# Seeds for the file readers, written by hand: a few valid files and a few
# near-misses each, named after what they hold.
def named(fuzzer, name, data):
    d = corpus / fuzzer
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data.encode() if isinstance(data, str) else data)


def b64(data):
    import base64
    return base64.b64encode(data).decode()


named("fuzz_config_toml", "full", """server_address = "wss://127.0.0.1:8443/api/v1/ws"
sni_hostname = "localhost"
identity_key_file = "identity.key"
prekey_bundle = "bundle.json"
tls_fingerprint = "Firefox"
data_dir = "/tmp/kavlo"

[socks5]
listen_address = "127.0.0.1:1080"
auth_enabled = false
multiplex = true
mux_path = "/mux"

[http_proxy]
enabled = true
listen_address = "127.0.0.1:8118"

[dns_proxy]
enabled = true
listen_address = "127.0.0.1:5353"
nameservers = ["127.0.0.1:5300"]

[tun]
enabled = false
interface_name = "kavlo0"
mtu = 1400
routes = ["0.0.0.0/0"]

[performance]
worker_threads = 2

[split_tunnel]
enabled = true
bypassNetworksFile = "bypass.txt"
tunnel_domains_file = "tunnel.txt"
autoReloadInterval = 0
builtin_bypass_countries = ["CN"]
bypass_networks = ["10.0.0.0/8"]

[network]
ipv6_enabled = false
dns_cache_ttl = 60
dns_servers = ["127.0.0.1:5300"]

[server_identity]
fingerprint = "ab:cd"
trust_on_first_use = true
known_hosts_file = "known_hosts.json"
strict_mode = true
""")
named("fuzz_config_toml", "empty", "")
named("fuzz_config_toml", "bom_inline_tables", "\ufeffsocks5 = { listen_address = '127.0.0.1:1', multiplex = false }\n"
      "tun = [true, \"utun7\"]\n")
named("fuzz_config_toml", "dotted_keys_dates", "network.dns_cache_size = 0x10\nsplit_tunnel.blockAds = true\n"
      "a = 1979-05-27T07:32:00Z\nb = '''\nmulti\n'''\nc = [[1, 2], [\"x\"]]\n")
named("fuzz_config_toml", "bad_mtu", "[tun]\nmtu = 65536\n")
named("fuzz_config_toml", "bad_variant", "tls_fingerprint = \"Edge\"\n")
named("fuzz_config_toml", "duplicate_table", "[tun]\n[tun]\n")
named("fuzz_config_toml", "unterminated_string", "server_address = \"wss://x\n")
named("fuzz_config_toml", "deep_arrays", "x = " + "[" * 40 + "]" * 40 + "\n")

named("fuzz_config_json", "full", """{"server_address": "wss://127.0.0.1:8443/api/v1/ws", "sni_hostname": null,
 "identity_key_file": "identity.key", "prekey_bundle": "bundle.json", "tls_fingerprint": "Safari",
 "socks5": {"listen_address": "127.0.0.1:1080", "multiplex": false, "auth_username": null},
 "http_proxy": {"enabled": true}, "dns_proxy": {"nameservers": ["127.0.0.1:5300"]},
 "tun": {"enabled": true, "mtu": 1280, "dns_servers": []},
 "performance": [1, 2, 3, 4],
 "split_tunnel": {"bypass_networks_file": "b.txt", "builtinBypassCountries": ["cn"], "blockAds": true},
 "network": {"dns_cache_ttl": 18446744073709551615},
 "server_identity": {"fingerprint": "00ff", "strict": false},
 "data_dir": "/tmp/kavlo", "unknown": {"deep": [1, {"x": null}]}}
""")
named("fuzz_config_json", "empty_object", "{}")
named("fuzz_config_json", "positional", '["wss://x:1/", null, "k", null, null, {}, {"enabled": true}, {}, {}, {}, {}, {}, {},'
      ' "Firefox", "/d"]')
named("fuzz_config_json", "escapes", '{"server_address": "wss://\\u00e9\\ud83d\\ude00/\\n", "tun": {"interface_name": "\\u0000"}}')
named("fuzz_config_json", "duplicate_key", '{"server_address": "a", "server_address": "a"}')
named("fuzz_config_json", "bad_number", '{"tun": {"mtu": 1.5e3}}')
named("fuzz_config_json", "lone_surrogate", '{"sni_hostname": "\\ud800"}')
named("fuzz_config_json", "truncated", '{"split_tunnel": {"bypassNetworks": ["1.2.3.0/24", ')

ed = bytes(range(32))
x1 = bytes(range(32, 64))
spk = bytes(range(64, 96))
sig = bytes(range(96, 160))
otk = bytes(range(160, 192))
bundle = ('{\n  "identity_key": "%s",\n  "identity_x25519_key": "%s",\n  "signed_prekey": "%s",\n'
          '  "prekey_signature": "%s",\n  "one_time_prekey": %s\n}')
named("fuzz_prekey_bundle", "with_one_time", bundle % (b64(ed), b64(x1), b64(spk), b64(sig), '"%s"' % b64(otk)))
named("fuzz_prekey_bundle", "null_one_time", bundle % (b64(ed), b64(x1), b64(spk), b64(sig), "null"))
named("fuzz_prekey_bundle", "positional", '["%s", "%s", "%s", "%s", null]' % (b64(ed), b64(x1), b64(spk), b64(sig)))
named("fuzz_prekey_bundle", "short_key", bundle % (b64(ed[:31]), b64(x1), b64(spk), b64(sig), "null"))
named("fuzz_prekey_bundle", "bad_base64", bundle % (b64(ed)[:-1] + "A", b64(x1), b64(spk), b64(sig), "null"))
named("fuzz_prekey_bundle", "missing_one_time", bundle.split(',\n  "one_time')[0] % (b64(ed), b64(x1), b64(spk), b64(sig))
      + "\n}")

named("fuzz_known_hosts", "two_servers", '{\n  "servers": {\n    "127.0.0.1:8443": {\n'
      '      "fingerprint": "00112233445566778899aabbccddeeff",\n      "first_seen": "2026-01-02T03:04:05.123+01:00",\n'
      '      "last_verified": "2026-01-02T03:04:05.123+01:00"\n    },\n'
      '    "[::1]:443": {"fingerprint": "ff", "first_seen": "", "last_verified": "x", "note": [1]}\n  }\n}')
named("fuzz_known_hosts", "empty", '{"servers": {}}')
named("fuzz_known_hosts", "positional_repeat", '[{"h:1": ["a", "b", "c"], "h:1": ["d", "e", "f"]}]')
named("fuzz_known_hosts", "escaped_host", '{"servers": {"\\u00e9\\"\\\\:1": {"fingerprint": "\\t",'
      ' "first_seen": "\\ud83d\\ude00", "last_verified": ""}}}')
named("fuzz_known_hosts", "missing_field", '{"servers": {"h:1": {"fingerprint": "a", "first_seen": "b"}}}')
named("fuzz_known_hosts", "truncated", '{"servers": ')

metrics = (top / "src/client/stats/metrics.hpp").read_text()
import re
fields = re.findall(r"X\((Time|Health|U64|F64), (\w+)\)", metrics)
sample = {"Time": '"2025-01-01T10:00:00.123456Z"', "Health": '"Connected"', "U64": "18446744073709551615",
          "F64": "1e21"}
snapshot = "{" + ", ".join('"%s": %s' % (name, sample[kind]) for kind, name in fields) + "}"
named("fuzz_stats_history", "one_entry", '{"entries": [{"timestamp_secs": 1735725600, "snapshot": %s}],'
      ' "max_size": 120, "collection_interval_secs": 180}' % snapshot)
named("fuzz_stats_history", "positional_offset_time",
      '[[[7, [%s]]], 50, 60]' % ", ".join('"2025-01-01T10:00:00+02:00"' if k == "Time" else '{"Reconnecting": null}'
                                          if k == "Health" else "0.5" if k == "F64" else "0" for k, _ in fields))
named("fuzz_stats_history", "empty", '{"entries": [], "max_size": 1, "collection_interval_secs": 2, "x": [1]}')
named("fuzz_stats_history", "bad_time", '[[[1, ["2025-13-01T10:00:00Z"]]], 1, 1]')
named("fuzz_stats_history", "negative_size", '{"entries": [], "max_size": -1, "collection_interval_secs": 2}')
named("fuzz_stats_history", "huge_float", '[[[1, ["1970-01-01T00:00:00Z", "Connected", 0, 0, 0, 0, 0, 1e400]]], 1, 1]')

seed32 = bytes(range(200, 232))
named("fuzz_key_file", "identity", "KAVLO-IDENTITY-v1\n%s\n%s\n" % (b64(ed), b64(seed32)))
named("fuzz_key_file", "crlf_spaces", "KAVLO-IDENTITY-v1\r\n%s\r\n \u3000%s\t\r\n" % (b64(ed), b64(seed32)))
named("fuzz_key_file", "typed_layout", "KAVLO-IDENTITY-v1\ned25519:%s\nx\n%s" % (b64(ed), b64(seed32)))
named("fuzz_key_file", "public_key_file", "KAVLO-PUBLICKEY-v1\n%s\n" % b64(ed))
named("fuzz_key_file", "short_seed", "KAVLO-IDENTITY-v1\n%s\n%s\n" % (b64(ed), b64(seed32[:31])))
named("fuzz_key_file", "two_lines", "KAVLO-IDENTITY-v1\n%s\n" % b64(ed))

named("fuzz_list_files", "domains", "# comment\nExample.COM.\n  sub.example.org\t\r\n\nXN--BCHER-KVA.example\n"
      "B\u00dcCHER.\u0130stanbul..\n\u3000spaced\u3000\n")
named("fuzz_list_files", "networks", "# bypass\n10.0.0.0/8\r\n 192.168.1.0/24 \n::1/128\nfe80::/10\n"
      "::ffff:1.2.3.0/120\n0.0.0.0/0\n1.2.3.4/+32\n")
named("fuzz_list_files", "bad_networks", "10.0.0.1/8\n1.2.3.4/33\n1.2.3/24\n::/129\nabc\n1.2.3.4/08\n/\n")
named("fuzz_list_files", "no_final_newline", "a.b\n1.1.1.1/32")

named("fuzz_base64", "key", b64(ed))
named("fuzz_base64", "one_pad", b64(b"ab"))
named("fuzz_base64", "two_pad", b64(b"a"))
named("fuzz_base64", "bad_last_symbol", "YR==")
named("fuzz_base64", "bad_padding", "YQ=a")
named("fuzz_base64", "url_alphabet", "-_8=")


def ipv4(proto, ihl=5, extra=b""):
    total = 4 * ihl + len(extra)
    head = bytes([0x40 | ihl, 0, total >> 8, total & 0xFF, 0, 0, 0, 0, 64, proto, 0, 0,
                  10, 8, 0, 2, 127, 0, 0, 1]) + bytes(4 * ihl - 20)
    return head + extra


def ipv6(proto, extra=b""):
    return (bytes([0x60, 0, 0, 0, len(extra) >> 8, len(extra) & 0xFF, proto, 64]) + bytes(15) + b"\x01"
            + bytes(15) + b"\x01" + extra)


ports = bytes([0x30, 0x39, 0x00, 0x35])
named("fuzz_tun_packet", "ipv4_udp", ipv4(17, extra=ports + bytes([0, 12, 0, 0]) + b"dnsq"))
named("fuzz_tun_packet", "ipv4_tcp_options", ipv4(6, ihl=6, extra=ports + bytes(16)))
named("fuzz_tun_packet", "ipv4_icmp", ipv4(1, extra=bytes([8, 0, 0, 0, 0, 1, 0, 1])))
named("fuzz_tun_packet", "ipv4_short_ihl", ipv4(6)[:20].replace(b"\x45", b"\x42", 1))
named("fuzz_tun_packet", "ipv6_tcp", ipv6(6, ports + bytes(16)))
named("fuzz_tun_packet", "ipv6_icmp", ipv6(58, bytes([128, 0, 0, 0])))
named("fuzz_tun_packet", "ipv6_truncated", ipv6(17)[:39])
named("fuzz_tun_packet", "other_version", bytes([0x50]) + bytes(40))


# The TUN offloads: a virtio_net_hdr, two bytes for the segment limit, the
# packet's length in words, the packet, then packets for merging after a
# two-byte length each. The checksums hold, so the packets can be merged.
def ones(data):
    s = 0
    for i in range(0, len(data), 2):
        s += (data[i] << 8) | (data[i + 1] if i + 1 < len(data) else 0)
        s = (s & 0xFFFF) + (s >> 16)
    return s


def tcp_packet(v6, seq, payload, flags=0x10, ident=1):
    import struct
    tcp = struct.pack(">HHIIBBHHH", 40000, 5201, seq, 7, 5 << 4, flags, 512, 0, 0) + payload
    if v6:
        src, dst = b"\xfd" + b"\0" * 14 + b"\2", b"\xfd" + b"\0" * 14 + b"\1"
        ip = struct.pack(">IHBB", 6 << 28, len(tcp), 6, 64) + src + dst
        pseudo = src + dst + struct.pack(">IxxxB", len(tcp), 6)
    else:
        src, dst = bytes([198, 18, 0, 2]), bytes([198, 18, 0, 1])
        ip = struct.pack(">BBHHHBBH", 0x45, 0, 20 + len(tcp), ident, 0x4000, 64, 6, 0) + src + dst
        ip = ip[:10] + struct.pack(">H", ~ones(ip) & 0xFFFF) + ip[12:]
        pseudo = src + dst + struct.pack(">xBH", 6, len(tcp))
    tcp = tcp[:16] + struct.pack(">H", ~ones(pseudo + tcp) & 0xFFFF) + tcp[18:]
    return ip + tcp


def offload_seed(v6, gso, gso_size, limit, packet, merge):
    import struct
    hdr = struct.pack("<BBHHHH", 1 if gso else 0, gso, 0, gso_size, 40 if v6 else 20, 16)
    out = hdr + struct.pack(">HB", limit, len(packet) // 4) + packet
    for p in merge:
        out += struct.pack(">H", len(p)) + p
    return out


for v6 in (False, True):
    name = "v6" if v6 else "v4"
    body = bytes(i * 7 & 0xFF for i in range(400))
    named("fuzz_tun_offload", name + "_super_packet",
          offload_seed(v6, 4 if v6 else 1, 100, 200, tcp_packet(v6, 1000, body, 0x18), []))
    run = [tcp_packet(v6, 5000 + 120 * i, body[:120], ident=9 + i) for i in range(3)]
    named("fuzz_tun_offload", name + "_run", offload_seed(v6, 0, 0, 1400, b"", run))
