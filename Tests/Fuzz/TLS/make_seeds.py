#!/usr/bin/env python3
"""Writes the seed corpus of tls_parsers_fuzz from the committed OpenSSL captures
(Tests/GuardDomain/TLS/Fixtures/*.inc): real server handshake messages, opened
with the key log of the capture.

Each seed is one fuzzer input: a selector byte (the parser, as the fuzzer's
switch reads it modulo 6) and the message body that parser takes:
  0 ServerHello body, 1 EncryptedExtensions body, 2 Certificate body,
  3 CompressedCertificate body (the Certificate compressed with Brotli),
  4 CertificateVerify body, 5 the whole handshake stream (headers included).

The ServerHello carries the fuzzer's own identity (the 32 bytes of `identity` in
TLSParsersFuzz.cpp) as its session-id echo in place of the capture's, so that the
seed passes the echo check and the fuzzer starts inside the suite, extension and
key-share code rather than at the first refusal.

Run by hand after a capture changes; needs python3-cryptography and libbrotlienc.
usage: make_seeds.py [OUTPUT_DIR]   (default: corpus/ beside this script)
"""
import ctypes, os, re, struct, sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

here = os.path.dirname(os.path.abspath(__file__))
fixtures = os.path.join(here, "..", "..", "GuardDomain", "TLS", "Fixtures")
output = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus")

# capture file, hash, AEAD, key length
# The session id the fuzzer checks the ServerHello's echo against (TLSParsersFuzz.cpp).
identity = bytes([0x11]) * 32

captures = [("OpenSslAes256.inc", "aes256", hashes.SHA384(), AESGCM, 32),
            ("OpenSslChaCha.inc", "chacha", hashes.SHA256(), ChaCha20Poly1305, 32)]


def strings(path):
    """The C string constants of a capture include, by name."""
    text = open(path).read()
    out = {}
    for name, body in re.findall(r"const char\* const (\w+) =(.*?);", text, re.S):
        out[name] = "".join(re.findall(r'"([^"]*)"', body))
    return out


def expand_label(algorithm, secret, label, length):
    info = struct.pack(">H", length) + bytes([len(b"tls13 " + label)]) + b"tls13 " + label + b"\x00"
    return HKDFExpand(algorithm, length, info).derive(secret)


def records(stream):
    at = 0
    while at + 5 <= len(stream):
        length = struct.unpack(">H", stream[at + 3:at + 5])[0]
        yield stream[at:at + 5 + length]
        at += 5 + length


def messages(stream):
    at = 0
    while at + 4 <= len(stream):
        length = int.from_bytes(stream[at + 1:at + 4], "big")
        yield stream[at], stream[at:at + 4 + length]
        at += 4 + length


def with_identity(server_hello):
    """The ServerHello body with its session-id echo (after version and random) replaced by the fuzzer's identity."""
    at = 2 + 32
    echoed = server_hello[at]
    return server_hello[:at] + bytes([len(identity)]) + identity + server_hello[at + 1 + echoed:]


def brotli(data):
    encoder = ctypes.CDLL("libbrotlienc.so.1")
    size = ctypes.c_size_t(len(data) + 1024)
    out = ctypes.create_string_buffer(size.value)
    # quality 11, window 22, generic mode
    if not encoder.BrotliEncoderCompress(11, 22, 0, ctypes.c_size_t(len(data)), data, ctypes.byref(size), out):
        raise SystemExit("brotli compression failed")
    return out.raw[:size.value]


os.makedirs(output, exist_ok=True)
for file, name, algorithm, aead, key_length in captures:
    parts = strings(os.path.join(fixtures, file))
    # "LABEL SECRET" lines; the C literal keeps its line breaks as the two characters \n.
    keys = dict(line.split() for line in parts["keyLog"].split("\\n") if line.strip())
    secret = bytes.fromhex(keys["SERVER_HANDSHAKE_TRAFFIC_SECRET"])
    key = expand_label(algorithm, secret, b"key", key_length)
    iv = expand_label(algorithm, secret, b"iv", 12)
    cipher = aead(key)

    stream = b""
    sequence = 0
    for record in records(bytes.fromhex(parts["s2c"])):
        kind = record[0]
        if kind == 0x16:  # the plaintext ServerHello
            stream += record[5:]
        elif kind == 0x17:
            nonce = bytes(a ^ b for a, b in zip(iv, sequence.to_bytes(12, "big")))
            sequence += 1
            try:
                inner = cipher.decrypt(nonce, record[5:], record[:5]).rstrip(b"\x00")
            except Exception:
                break  # application data: past the handshake keys
            if inner[-1] != 0x16:
                break
            stream += inner[:-1]
    bodies = {kind: message[4:] for kind, message in messages(stream)}
    certificate = bodies[11]
    compressed = brotli(certificate)
    compressed_body = (struct.pack(">H", 2) + len(certificate).to_bytes(3, "big") + len(compressed).to_bytes(3, "big")
                       + compressed)
    seeds = {"server-hello": (0, with_identity(bodies[2])), "encrypted-extensions": (1, bodies[8]),
             "certificate": (2, certificate), "compressed-certificate": (3, compressed_body),
             "certificate-verify": (4, bodies[15]), "handshake-stream": (5, stream)}
    for seed, (selector, body) in seeds.items():
        with open(os.path.join(output, f"{name}-{seed}"), "wb") as f:
            f.write(bytes([selector]) + body)
