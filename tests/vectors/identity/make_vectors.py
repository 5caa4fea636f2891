#!/usr/bin/env python3
"""Computes the known-answer vectors of the client's key and device identity formats into
vectors.json.

Written from the format descriptions alone, with Python's hashlib/hmac/struct and the
python3-cryptography package, so that the client's code never checks itself. Everything is
deterministic except the RSA key and the RSA-OAEP ciphertexts, which are kept from the
existing files unless --new-rsa is given (key generation and OAEP are randomised by design).
"""
import base64
import hashlib
import hmac
import json
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "vectors.json")
RSA_PEM = os.path.join(HERE, "identity_rsa_key.pem")

INTEGRITY_LABEL = b"tarnwell/rsa-integrity-key/2"
assert len(INTEGRITY_LABEL) == 28
REFRESH_LABEL = b"tarnwell.v3.client-key-refresh"
assert len(REFRESH_LABEL) == 30
DIAG_TAG_LABEL = b"Tarnwell/secure-storage/diag-tag/v1"


def b64(b):
    return base64.b64encode(b).decode("ascii")


def mag(n):
    """Unsigned big-endian bytes without leading zeros; zero is one 0x00."""
    if n == 0:
        return b"\x00"
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def der_length(n):
    if n <= 127:
        return bytes([n])
    if n <= 255:
        return b"\x81" + bytes([n])
    if n <= 65535:
        return b"\x82" + n.to_bytes(2, "big")
    return b"\x83" + n.to_bytes(3, "big")


def der_integer(n):
    body = mag(n)
    if body[0] & 0x80:
        body = b"\x00" + body
    return b"\x02" + der_length(len(body)) + body


def blob_fields(numbers):
    out = b""
    for n in numbers:
        raw = mag(n)
        out += struct.pack(">I", len(raw)) + raw
    return out


def transcript_field(text):
    raw = text.encode("utf-8")
    return struct.pack(">I", len(raw)) + raw


def canonical(v):
    if isinstance(v, dict):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + canonical(v[k]) for k in sorted(v)) + "}"
    if isinstance(v, list):
        return "[" + ",".join(canonical(x) for x in v) + "]"
    return json.dumps(v, ensure_ascii=False, separators=(",", ":"))


def hmac_hex(key, data, n=32):
    return hmac.new(key, data, hashlib.sha256).digest()[:n].hex()


def load_or_make_key(new):
    if new or not os.path.exists(RSA_PEM):
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        with open(RSA_PEM, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        return key, True
    with open(RSA_PEM, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None), False


def main():
    previous = {}
    if os.path.exists(OUT):
        with open(OUT, encoding="utf-8") as f:
            previous = json.load(f)
    key, fresh = load_or_make_key("--new-rsa" in sys.argv or "oaep" not in previous)
    priv = key.private_numbers()
    pub = priv.public_numbers
    spki = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)

    integers = [{"value_hex": format(v, "x"), "der_hex": der_integer(v).hex()}
                for v in (0, 1, 127, 128, 255, 256, 65537, 2 ** 2047 + 12345)]
    lengths = [{"content_length": n, "header_hex": ("30" + der_length(n).hex())} for n in (0, 127, 128, 255, 256, 65535, 65536)]

    # A different object identifier in the algorithm identifier is read all the same.
    other_alg = bytes.fromhex("300d06092a864886f70d01010b0500")
    inner = b"\x30" + der_length(len(der_integer(pub.n) + der_integer(pub.e))) + der_integer(pub.n) + der_integer(pub.e)
    bitstr = b"\x03" + der_length(len(inner) + 1) + b"\x00" + inner
    other_spki = b"\x30" + der_length(len(other_alg + bitstr)) + other_alg + bitstr

    der = {
        "integers": integers,
        "sequence_headers": lengths,
        "key": {"n_hex": format(pub.n, "x"), "e_hex": format(pub.e, "x"), "d_hex": format(priv.d, "x"),
                "p_hex": format(priv.p, "x"), "q_hex": format(priv.q, "x")},
        "spki_hex": spki.hex(),
        "spki_b64": b64(spki),
        "spki_other_algorithm_hex": other_spki.hex(),
    }

    salt = bytes(range(0x40, 0x60))
    integrity_key = hashlib.sha256(salt + b":" + INTEGRITY_LABEL).digest()
    fields = blob_fields((pub.n, priv.d, priv.p, priv.q))
    body = b"\x02" + fields
    v2 = body + hmac.new(integrity_key, body, hashlib.sha256).digest()
    other_salt = bytes([0x5A] * 32)
    blob = {
        "salt_b64": b64(salt),
        "integrity_key_hex": integrity_key.hex(),
        "v2_b64": b64(v2),
        "v1_b64": b64(fields),
        "other_salt_b64": b64(other_salt),
        "other_integrity_key_hex": hashlib.sha256(other_salt + b":" + INTEGRITY_LABEL).digest().hex(),
    }

    if fresh or "oaep" not in previous:
        session_key = bytes(range(0xA0, 0xC0))
        credential = "vrc_" + "4f" * 20
        oaep256 = padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
        oaep1 = padding.OAEP(mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None)
        oaep = {
            "session_key_hex": session_key.hex(),
            "session_key_ciphertext_b64": b64(key.public_key().encrypt(session_key, oaep256)),
            "refresh_credential": credential,
            "refresh_credential_ciphertext_b64": b64(key.public_key().encrypt(credential.encode("utf-8"), oaep256)),
            "sha1_ciphertext_b64": b64(key.public_key().encrypt(session_key, oaep1)),
        }
    else:
        oaep = previous["oaep"]

    spki_text = der["spki_b64"]
    transcripts = []
    for name, airport, device, key_id, op_id, created, ts, aes in (
        ("refresh", "AIRPORT_3B71E9D04A62", "5d41402abc4b2a76b9719d911017c592", "k_1f2e3d4c5b6a79880716",
         "7c9e6679-7425-40de-944b-e07fc1f90ae7", 1797000000, 1797000123, bytes(range(32))),
        ("unicode device", "AIRPORT_ÆØÅ", "设备-β", "k_x", "00000000-0000-4000-8000-000000000001", 1, 1,
         bytes([0xEE] * 32)),
    ):
        t = REFRESH_LABEL + b"\x00"
        for f in (airport, device, key_id, spki_text, op_id, str(created), str(ts)):
            t += transcript_field(f)
        aes_hash = hashlib.sha256(aes).hexdigest()
        transcripts.append({
            "name": name, "airport_id": airport, "device_id": device, "current_key_id": key_id,
            "public_key": spki_text, "operation_id": op_id, "operation_created_at": created, "timestamp": ts,
            "aes_key_hex": aes.hex(), "aes_hash": aes_hash, "transcript_hex": t.hex(),
            "signature": hmac.new((key_id + aes_hash).encode("utf-8"), t, hashlib.sha256).hexdigest(),
        })

    register_body = {"device_id": "5d41402abc4b2a76b9719d911017c592", "public_key": spki_text,
                     "client_version": "1.2.40", "platform": "linux", "refresh_credential": "vrc_abc"}
    refresh_body = {"device_id": "5d41402abc4b2a76b9719d911017c592", "public_key": spki_text,
                    "current_key_id": "k_1f2e3d4c5b6a79880716"}
    fingerprints = [{"body": b, "canonical": canonical(b), "sha256": hashlib.sha256(canonical(b).encode("utf-8")).hexdigest()}
                    for b in (register_body, refresh_body, {"z": [1, {"b": None, "a": True}], "é": "ü"})]

    settlement = []
    for master in (bytes.fromhex("00112233445566778899aabbccddeeff102132435465768798a9bacbdcedfe0f"), bytes([0xC3] * 32)):
        diag = hmac.new(master, DIAG_TAG_LABEL, hashlib.sha256).digest()
        for name in ("user_subscriptions", "payment_plan_order_submission_fences"):
            settlement.append({
                "master_key_hex": master.hex(), "diag_tag_key_hex": diag.hex(), "name": name,
                "settler_tag": hmac_hex(diag, b"settled_by\x00" + name.encode("utf-8"), 16),
                "items": [{"id": item, "tag": hmac_hex(diag, b"settled\x00" + name.encode("utf-8") + b"\x00"
                                                           + item.encode("utf-8"), 16)}
                          for item in ("sub-1", "order:é-42", "")],
            })

    device_ids = []
    for uuid, machine_id in (("3d1219c7c4c5404aaa1f6d2a48adfda4", "3d1219c7c4c5404aaa1f6d2a48adfda4"),
                             ("", "3d1219c7c4c5404aaa1f6d2a48adfda4"), ("4C4C4544-0042-3510-8048-B4C04F564433", ""),
                             ("", "")):
        hw = hashlib.sha256(machine_id.encode("ascii")).hexdigest()
        device_ids.append({"uuid": uuid, "machine_id": machine_id, "hardware_hash": hw,
                           "device_id": hashlib.sha256((uuid + ":" + hw).encode("utf-8")).hexdigest()[:32]})

    doc = {
        "constants": {"integrity_label": INTEGRITY_LABEL.decode("ascii"),
                      "refresh_transcript_label": REFRESH_LABEL.decode("ascii"),
                      "diag_tag_label": DIAG_TAG_LABEL.decode("ascii")},
        "der": der,
        "private_key_blob": blob,
        "oaep": oaep,
        "refresh_transcripts": transcripts,
        "request_fingerprints": fingerprints,
        "settlement_tags": settlement,
        "device_ids": device_ids,
    }
    with open(OUT, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
