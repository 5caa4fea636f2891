#!/usr/bin/env python3
"""Writes twlog1.json: "twlog1" records under fixed keys and nonces.

Computed with Python's cryptography package (Debian: python3-cryptography), independently
of the C++ code that must reproduce them. Run from any directory; it rewrites the file
next to itself.
"""
import base64
import json
import os

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode("ascii")


def record(text: str, key: bytes, nonce: bytes) -> str:
    sealed = AESGCM(key).encrypt(nonce, text.encode("utf-8"), None)
    return "twlog1." + b64url(nonce) + "." + b64url(sealed)


KEY_A = bytes(range(32))
KEY_B = bytes.fromhex("8f1e6a0c3b2d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a7b8c9d0e1f2a3b")
CASES = [
    ("empty text", "", KEY_A, bytes(12)),
    ("log line", "[2025-03-04T08:15:30.123Z] [AuthGate] session restored", KEY_A, bytes.fromhex("000102030405060708090a0b")),
    ("non-ASCII text", "[Tray] Verbindung getrennt \u2014 \u8fde\u63a5\u5df2\u65ad\u5f00 \U0001F512", KEY_B,
     bytes.fromhex("fffefdfcfbfaf9f8f7f6f5f4")),
    ("longer than one AES block", "[ErrorJournal] " + "x" * 70, KEY_B, bytes.fromhex("a1a2a3a4a5a6a7a8a9aaabac")),
    ("leading byte-order mark kept", "\ufeff[Tray] shown", KEY_A, bytes.fromhex("b1b2b3b4b5b6b7b8b9babbbc")),
]

out = {
    "about": "twlog1 records: AES-256-GCM, 128-bit tag, no associated data, padded base64url",
    "records": [
        {"name": name, "key": key.hex(), "nonce": nonce.hex(), "text": text, "record": record(text, key, nonce)}
        for name, text, key, nonce in CASES
    ],
}
path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "twlog1.json")
with open(path, "w", encoding="utf-8") as f:
    json.dump(out, f, ensure_ascii=False, indent=2)
    f.write("\n")
