#!/usr/bin/python3
"""Writes json_vectors.txt: the JSON forms of the handshake and payload messages.

Python's json module is the independent writer here: the messages are built as
ordered dicts from the layouts (variant key, then the fields in table order;
bytes as arrays of numbers) and dumped compactly. Run from this folder:

    /usr/bin/python3 gen_json_vectors.py > json_vectors.txt

Output: blocks of "key: value" lines separated by blank lines; "#" starts a
comment. Byte fields are lowercase hex, "-" for an absent optional value.
Text fields are hex of their UTF-8 so that any character survives the file.
"""
import json

out = []


def dumps(v):
    # Compact, no whitespace, non-ASCII kept as UTF-8.
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def block(comment, **fields):
    out.append("# " + comment)
    for k, v in fields.items():
        out.append(f"{k}: {v}")
    out.append("")


def seq(n, start=0, step=1):
    return bytes((start + i * step) & 0xFF for i in range(n))


def arr(b):
    return None if b is None else list(b)


def hx(b):
    return "-" if b is None else b.hex()


def th(s):
    return s.encode("utf-8").hex()


# --- HandshakeMessage: {"<Variant>":{fields in order}}; bytes are number arrays.
def hello(eph, ident, token, nonce):
    return {"Hello": {"version": {"major": 1, "minor": 0, "patch": 0}, "auth_method": "X3DH",
                      "ephemeral_key": arr(eph), "identity_key": arr(ident),
                      "session_token": arr(token), "connection_nonce": arr(nonce)}}


for name, eph, ident, token, nonce in [
    ("the client's Hello", seq(32, 0xE0, 3), seq(32, 0, 9), None, None),
    ("Hello with every optional set, one empty", seq(3, 255), b"", b"\x00\x07", seq(5, 100)),
    ("Hello with all keys absent", None, None, None, None),
]:
    block("handshake: " + name, kind="handshake", variant="Hello", ephemeral_key=hx(eph),
          identity_key=hx(ident), session_token=hx(token), connection_nonce=hx(nonce),
          json=dumps(hello(eph, ident, token, nonce)))

eph, spk, sig, ik = seq(32, 1), seq(32, 2, 5), seq(64, 200, 7), seq(32, 0x80)
block("handshake: ServerHello", kind="handshake", variant="ServerHello", ephemeral_key=hx(eph),
      signed_prekey=hx(spk), prekey_signature=hx(sig), identity_key=hx(ik),
      json=dumps({"ServerHello": {"ephemeral_key": arr(eph), "signed_prekey": arr(spk),
                                  "prekey_signature": arr(sig), "identity_key": arr(ik)}}))

for name, data, ident in [("ClientAuth, identity null", seq(20, 9), None),
                          ("ClientAuth with identity", b"", seq(4, 250))]:
    block("handshake: " + name, kind="handshake", variant="ClientAuth", encrypted_data=hx(data),
          identity=hx(ident),
          json=dumps({"ClientAuth": {"encrypted_data": arr(data), "identity": arr(ident)}}))

sid, tok = seq(16, 0xF0), seq(8, 1, 33)
block("handshake: ServerAccept", kind="handshake", variant="ServerAccept", session_id=hx(sid),
      session_token=hx(tok), server_time=2**64 - 1,
      json=dumps({"ServerAccept": {"session_id": arr(sid), "session_token": arr(tok),
                                   "server_time": 2**64 - 1}}))

for code, msg in [(403, "denied"), (0, ""),
                  (65535, "line\nbreak \"quoted\" back\\slash tab\t ctl\x01\x1f del\x7f b\u00fccher \u2603")]:
    block(f"handshake: Error {code}", kind="handshake", variant="Error", code=code, message=th(msg),
          json=dumps({"Error": {"code": code, "message": msg}}))


# --- DnsQuery: {"query_id":Q,"domain":D,"query_type":T}, written by the client.
for qid, domain, qtype in [(1, "example.com", 1), (2**64 - 1, 'we"ird\\name\n.example', 28),
                           (0, "", 65535), (42, "b\u00fccher.example", 16)]:
    block("dns_query: " + str(qid), kind="dns_query", query_id=qid, domain=th(domain), query_type=qtype,
          json=dumps({"query_id": qid, "domain": domain, "query_type": qtype}))


# --- VirtualIp and DnsResponse, read by the client in object or array form.
# Expected values: addresses as text ("-" absent), lists joined by ",".
def vip(name, text, ipv4, ipv6, gw, dns, mtu):
    block("virtual_ip: " + name, kind="virtual_ip", ipv4=ipv4 or "-", ipv6=ipv6 or "-",
          gateway_ip=gw or "-", dns_servers=",".join(dns), mtu=mtu, json=text)


vip("every field", dumps({"ipv4": "10.8.0.2", "ipv6": "fd00::2", "gateway_ip": "10.8.0.1",
                          "dns_servers": ["10.8.0.1", "2001:db8::53"], "mtu": 1420}),
    "10.8.0.2", "fd00::2", "10.8.0.1", ["10.8.0.1", "2001:db8::53"], 1420)
vip("optional keys left out, keys reordered, unknown key skipped",
    dumps({"mtu": 1400, "extra": {"nested": [1, {"x": None}]}, "dns_servers": [], "ipv4": "10.0.0.7"}),
    "10.0.0.7", None, None, [], 1400)
vip("explicit nulls, spaced out", json.dumps({"ipv4": None, "ipv6": None, "gateway_ip": None,
                                              "dns_servers": ["::1"], "mtu": 65535}, indent=2).replace("\n", " "),
    None, None, None, ["::1"], 65535)
vip("array form", dumps(["192.168.7.9", None, None, [], 1400]), "192.168.7.9", None, None, [], 1400)


def dresp(name, text, qid, ok, v4, v6, ttl, err):
    block("dns_response: " + name, kind="dns_response", query_id=qid, success=str(ok).lower(),
          ipv4_addrs=",".join(v4), ipv6_addrs=",".join(v6), ttl=ttl, error="-" if err is None else th(err),
          json=text)


dresp("answer", dumps({"query_id": 7, "success": True, "ipv4_addrs": ["93.184.216.34", "1.2.3.4"],
                       "ipv6_addrs": ["2606:2800:220:1::248"], "ttl": 300, "error": None}),
      7, True, ["93.184.216.34", "1.2.3.4"], ["2606:2800:220:1::248"], 300, None)
dresp("failure, error key present", dumps({"query_id": 2**64 - 1, "success": False, "ipv4_addrs": [],
                                           "ipv6_addrs": [], "ttl": 4294967295, "error": "NXDOMAIN \"x\""}),
      2**64 - 1, False, [], [], 4294967295, 'NXDOMAIN "x"')
dresp("error key left out, reordered", dumps({"ttl": 0, "ipv6_addrs": [], "success": True, "query_id": 0,
                                              "ipv4_addrs": ["127.0.0.1"], "unknown": "skip me"}),
      0, True, ["127.0.0.1"], [], 0, None)
dresp("array form", dumps([9, True, ["10.1.2.3"], [], 60, None]), 9, True, ["10.1.2.3"], [], 60, None)

print("# Generated by gen_json_vectors.py; do not edit by hand.")
print("\n".join(out), end="")
