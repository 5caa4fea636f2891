#!/usr/bin/env python3
"""Writes envelopes.json and host_keys.json: secure-storage envelopes and host-bound key
derivations under fixed inputs.

Computed with Python's hashlib/hmac and the cryptography package (Debian:
python3-cryptography), independently of the C++ code that must reproduce them. The label
constants below are the stored-data constants of the application and must never change.
"""
import base64
import hashlib
import hmac
import json
import os

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

SUBKEY_LABEL = b"Tarnwell/secure-storage/entry-subkey/v1:"
SALT_TAG_LABEL = b"Tarnwell/secure-storage/install-salt-tag/v1"
DIAG_TAG_LABEL = b"Tarnwell/secure-storage/diag-tag/v1"
LEGACY_PASSPHRASE = "Morvanet_LockerPlinths_v3_1987"


def hmac256(key: bytes, data: bytes) -> bytes:
    return hmac.new(key, data, hashlib.sha256).digest()


def subkey(key: bytes, pref_key: str) -> bytes:
    return hmac256(key, SUBKEY_LABEL + pref_key.encode("utf-8"))


def gcm_envelope(prefix: str, key: bytes, pref_key: str, nonce: bytes, value: str) -> str:
    sealed = AESGCM(subkey(key, pref_key)).encrypt(nonce, value.encode("utf-8"), None)
    return prefix + base64.b64encode(nonce + sealed).decode("ascii")


def legacy_v1_key(passphrase, host_name, platform, os_version, home) -> bytes:
    parts = [passphrase]
    if host_name is not None:
        parts.append(host_name)
    parts.append(platform)
    if os_version is not None:
        parts.append(os_version)
    if home:
        parts.append(home)
    k = hashlib.sha256(":".join(parts).encode("utf-8")).digest()
    for i in range(10000):
        k = hmac256(k, (str(i) + ":" + passphrase).encode("utf-8"))
    return k


def v1_envelope(key: bytes, iv: bytes, value: str) -> str:
    plain = value.encode("utf-8")
    stream = b""
    j = 0
    while len(stream) < len(plain):
        stream += hmac256(key, iv + j.to_bytes(4, "big"))
        j += 1
    cipher = bytes(a ^ b for a, b in zip(plain, stream))
    tag = hmac256(key, iv + cipher)
    return "ENC:" + base64.b64encode(iv + cipher + tag).decode("ascii")


MASTER = bytes.fromhex("00112233445566778899aabbccddeeff102132435465768798a9bacbdcedfe0f")
V2KEY = bytes.fromhex("5a" * 32)
NONCE = bytes.fromhex("0c0b0a090807060504030201")

gcm_cases = [
    ("empty value", "ENCv3:", MASTER, "secure_device_id", NONCE, ""),
    ("device id", "ENCv3:", MASTER, "secure_device_id", NONCE, "dev-7f3a91c2"),
    ("recovery key, JSON value", "ENCv3:", MASTER, "storage_field_recovery_v1_" + "ab" * 32, bytes(12),
     '{"slot":"secure_device_id","at":1700000000}'),
    ("non-ASCII value", "ENCv3:", MASTER, "secure_airport_config", NONCE, "Gr\u00fc\u00dfe \u4f60\u597d \U0001F511"),
    ("v2 envelope", "ENCv2:", V2KEY, "secure_device_id", NONCE, "legacy-device"),
    ("leading byte-order mark kept", "ENCv3:", MASTER, "secure_device_id", NONCE, "\ufeffdev-7f3a91c2"),
    ("v2 envelope, leading byte-order mark kept", "ENCv2:", V2KEY, "secure_device_id", NONCE, "\ufefflegacy-device"),
]

v1_inputs = [
    ("all facts", LEGACY_PASSPHRASE, "build-host", "linux", "Debian GNU/Linux 12 (bookworm)", "/home/ada"),
    ("no host name, no OS version", LEGACY_PASSPHRASE, None, "linux", None, "/home/ada"),
    ("empty home left out", LEGACY_PASSPHRASE, "build-host", "linux", "Debian GNU/Linux 12 (bookworm)", ""),
]
v1_keys = [
    {"name": n, "passphrase": p, "hostName": h, "platform": pl, "osVersion": o, "home": hm,
     "key": legacy_v1_key(p, h, pl, o, hm).hex()}
    for n, p, h, pl, o, hm in v1_inputs
]
V1KEY = bytes.fromhex(v1_keys[0]["key"])
v1_cases = [
    ("one block", V1KEY, bytes(range(16)), "short"),
    ("several blocks", V1KEY, bytes(range(16, 32)), "a value longer than one HMAC block of thirty-two bytes \u00e9"),
    ("empty value", V1KEY, bytes(16), ""),
    ("leading byte-order mark kept", V1KEY, bytes(range(32, 48)), "\ufeffshort"),
]

envelopes = {
    "about": "secure-storage envelopes; ENCv3/ENCv2 = base64(nonce12|AES-256-GCM ct|tag16) under "
             "HMAC-SHA256(key, subKeyLabel|prefKey); ENC = base64(iv16|ct|HMAC-SHA256 tag32)",
    "subKeyLabel": SUBKEY_LABEL.decode("ascii"),
    "subKeys": [
        {"key": MASTER.hex(), "prefKey": k, "subKey": subkey(MASTER, k).hex()}
        for k in ("secure_device_id", "storage_field_recovery_v1_" + "ab" * 32)
    ],
    "gcm": [
        {"name": n, "prefix": pre, "key": key.hex(), "prefKey": pk, "nonce": nonce.hex(), "value": v,
         "envelope": gcm_envelope(pre, key, pk, nonce, v)}
        for n, pre, key, pk, nonce, v in gcm_cases
    ],
    "legacyV1Keys": v1_keys,
    "legacyV1": [
        {"name": n, "key": key.hex(), "iv": iv.hex(), "value": v, "envelope": v1_envelope(key, iv, v)}
        for n, key, iv, v in v1_cases
    ],
}

SALT = bytes.fromhex("f0e1d2c3b4a5968778695a4b3c2d1e0f00112233445566778899aabbccddeeff")


def salt_tag(salt: bytes) -> str:
    return hashlib.sha256(SALT_TAG_LABEL + b"\x00" + salt).digest()[:4].hex()


labels = [
    "4C4C4544-0042-3510-8052-B4C04F4A4B32:build-host:linux:/home/ada",
    "build-host:linux:/home/ada",
    "build-host:linux",
]
diag = hmac256(MASTER, DIAG_TAG_LABEL)
slot_labels = ["p:" + labels[0], "p:" + labels[1], "v2:" + labels[0]]
host_keys = {
    "about": "PBKDF2-HMAC-SHA256, 100000 rounds, 32 bytes, salt = install salt; tags and ids as named",
    "saltTagLabel": SALT_TAG_LABEL.decode("ascii"),
    "diagTagLabel": DIAG_TAG_LABEL.decode("ascii"),
    "salt": SALT.hex(),
    "saltTag": salt_tag(SALT),
    "pbkdf2": [
        {"label": l, "rounds": 100000, "key": hashlib.pbkdf2_hmac("sha256", l.encode("utf-8"), SALT, 100000, 32).hex()}
        for l in labels
    ],
    "derivationCacheKeys": [
        {"label": l, "cacheKey": hashlib.sha256(l.encode("utf-8")).hexdigest() + "|" + salt_tag(SALT)} for l in labels
    ],
    "masterKey": MASTER.hex(),
    "diagTagKey": diag.hex(),
    "keyIds": [
        {"slotLabel": s, "keyId": hmac256(diag, b"restore\x00" + s.encode("utf-8"))[:4].hex()} for s in slot_labels
    ],
}

here = os.path.dirname(os.path.abspath(__file__))
for name, doc in (("envelopes.json", envelopes), ("host_keys.json", host_keys)):
    with open(os.path.join(here, name), "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, indent=2)
        f.write("\n")
