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
