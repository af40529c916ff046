#!/usr/bin/python3
"""Writes binary_vectors.txt: expected bytes of the tunnel's binary frames.

An encoder written from the layouts alone, sharing no code with the C++
codecs. Run with /usr/bin/python3 from this folder:

    /usr/bin/python3 gen_binary_vectors.py > binary_vectors.txt

Output: blocks of "key: value" lines separated by blank lines; "#" starts a
comment. Byte strings are lowercase hex ("" for none).
"""
import struct

out = []


def block(comment, **fields):
    out.append("# " + comment)
    for k, v in fields.items():
        out.append(f"{k}: {v}")
    out.append("")


def hx(b):
    return b.hex()


def seq(n, start=0, step=1):
    return bytes((start + i * step) & 0xFF for i in range(n))


# --- RatchetMessage: little-endian, option tag before the key, u64 ciphertext length.
def ratchet(dh, n, pn, msg_type, nonce, ct):
    assert len(nonce) == 12
    if dh is None:
        head = b"\x00"
    else:
        assert len(dh) == 32
        head = b"\x01" + dh
    return head + struct.pack("<IIB", n, pn, msg_type) + nonce + struct.pack("<Q", len(ct)) + ct


for name, dh, n, pn, t, nonce, ct in [
    ("client frame with key, empty plaintext", seq(32, 0xA0), 0, 0, 0x01, seq(12), seq(16, 0x10)),
    ("no key, extreme counters, empty ciphertext", None, 0xFFFFFFFF, 0x01020304, 0x0D, seq(12, 0xF0), b""),
    ("long ciphertext, multi-byte length", seq(32, 7, 3), 258, 65536, 0x09, seq(12, 0x55), seq(300, 1, 7)),
]:
    block(
        "ratchet: " + name,
        kind="ratchet",
        dh="-" if dh is None else hx(dh),
        n=n,
        pn=pn,
        type=t,
        nonce=hx(nonce),
        ciphertext=hx(ct),
        wire=hx(ratchet(dh, n, pn, t, nonce, ct)),
    )


# --- MessageType: the payload kind byte of the header (also the AEAD associated data).
for name, value in [("Data", 0x01), ("Control", 0x02), ("DnsQuery", 0x08), ("DnsResponse", 0x09),
                    ("VirtualIp", 0x0D)]:
    block("message type: " + name, kind="msgtype", name=name, value=value)


# --- ControlMessage: u32 LE variant index then fields; strings are u64 LE length + UTF-8.
def s(text):
    b = text.encode("utf-8")
    return struct.pack("<Q", len(b)) + b


control = [
    ("CreateFlow", dict(flow_id=1, host="example.com", port=443),
     struct.pack("<II", 0, 1) + s("example.com") + struct.pack("<H", 443)),
    ("CreateFlow", dict(flow_id=0xFFFFFFFF, host="b\u00fccher.example", port=65535),
     struct.pack("<II", 0, 0xFFFFFFFF) + s("b\u00fccher.example") + struct.pack("<H", 65535)),
    ("CloseFlow", dict(flow_id=5), struct.pack("<II", 1, 5)),
    ("FlowCreated", dict(flow_id=7, value="-"), struct.pack("<IIB", 2, 7, 0)),
    ("FlowCreated", dict(flow_id=7, value=8080), struct.pack("<IIBH", 2, 7, 1, 8080)),
    ("FlowFailed", dict(flow_id=9, reason="connection refused"),
     struct.pack("<II", 3, 9) + s("connection refused")),
    ("FlowFailed", dict(flow_id=2, reason=""), struct.pack("<II", 3, 2) + s("")),
    ("Keepalive", dict(timestamp_ms=1700000000123), struct.pack("<IQ", 4, 1700000000123)),
    ("Reserved5", dict(value=2**64 - 1), struct.pack("<IQ", 5, 2**64 - 1)),
    ("Reserved6", dict(first=1, second=0x80000000), struct.pack("<III", 6, 1, 0x80000000)),
]
for variant, fields, wire in control:
    f = dict(fields)
    for k in ("host", "reason"):
        if k in f:
            f[k] = hx(f[k].encode("utf-8"))  # text fields as hex of their UTF-8
    block("control: " + variant, kind="control", variant=variant, **f, wire=hx(wire))


# --- MuxFrame: u32 BE flow id, u16 BE payload length, payload.
def mux(flow, payload):
    return struct.pack(">IH", flow, len(payload)) + payload


for name, flow, payload in [
    ("control flow carrying CloseFlow 5", 0, struct.pack("<II", 1, 5)),
    ("empty payload, high flow id", 0xDEADBEEF, b""),
    ("IP packet on flow 1", 1, seq(300, 0x45, 11)),
]:
    block("mux: " + name, kind="mux", flow=flow, payload=hx(payload), wire=hx(mux(flow, payload)))


# --- PaddedFrame: u16 BE data length, data, then 0..64 random bytes (not compared).
for name, data in [("empty", b""), ("short", b"hello"), ("300 bytes", seq(300, 3, 5))]:
    block("padded prefix: " + name, kind="padded", data=hx(data),
          prefix=hx(struct.pack(">H", len(data)) + data))
# Frames as a peer sends them, padding included; the reader must return the data only.
for name, data, pad in [("64 bytes of padding", b"abc", seq(64, 0x99)),
                        ("no padding", seq(258, 9), b""),
                        ("empty data with padding", b"", b"\x00\x01\x02")]:
    block("padded frame: " + name, kind="unpad", frame=hx(struct.pack(">H", len(data)) + data + pad),
          data=hx(data))


# --- TargetAddressFrame: u8 host length, host bytes (text before the last ':'), u16 BE port.
def target(text):
    host, _, port = text.rpartition(":")
    h = host.encode("utf-8")
    return bytes([len(h)]) + h + struct.pack(">H", int(port))


for text in ["example.com:443", "[::1]:8080", "10.0.0.1:+0", "host:0080", "a" * 255 + ":65535", ":1"]:
    block("target: " + (text if len(text) < 40 else text[:12] + "..."), kind="target", target=text,
          wire=hx(target(text)))

print("# Generated by gen_binary_vectors.py; do not edit by hand.")
print("\n".join(out), end="")
