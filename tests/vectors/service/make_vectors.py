#!/usr/bin/env python3
"""Computes the known-answer vectors of the service wire formats into vectors.json.

Written from the wire descriptions alone, with Python's hashlib/hmac and the
python3-cryptography package, so that neither the client nor devservice checks itself.
Everything is deterministic except the RSA-OAEP ciphertext, which is kept from the
existing file unless --new-oaep is given (OAEP encryption is randomised by design).
"""
import base64
import hashlib
import hmac
import json
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "vectors.json")
RSA_PEM = os.path.join(HERE, "oaep_private_key.pem")

REFRESH_LABEL = b"tarnwell.v3.client-key-refresh"
assert len(REFRESH_LABEL) == 30
REFRESH_CREDENTIAL_PREFIX = "vrc_"


def b64(b):
    return base64.b64encode(b).decode("ascii")


def envelope_case(name, key, nonce, plaintext, timestamp):
    sealed = AESGCM(key).encrypt(nonce, plaintext.encode("utf-8"), None)
    ciphertext, tag = sealed[:-16], sealed[-16:]
    e, i, g, t = b64(ciphertext), b64(nonce), b64(tag), str(timestamp)
    hmac_key = hashlib.sha256(key).hexdigest()
    signed_text = e + i + g + t
    signature = hmac.new(hmac_key.encode("ascii"), signed_text.encode("ascii"), hashlib.sha256).hexdigest()
    envelope = {"encrypted_data": e, "iv": i, "tag": g, "timestamp": timestamp, "signature": signature}
    return {
        "name": name,
        "key_hex": key.hex(),
        "nonce_hex": nonce.hex(),
        "plaintext": plaintext,
        "timestamp": timestamp,
        "encrypted_data": e,
        "iv": i,
        "tag": g,
        "hmac_key": hmac_key,
        "signed_text": signed_text,
        "signature": signature,
        "envelope_json": json.dumps(envelope, separators=(",", ":"), ensure_ascii=False),
    }


def field(text):
    raw = text.encode("utf-8")
    return struct.pack(">I", len(raw)) + raw


def refresh_case(name, airport, device, key_id, public_key, op_id, created_at, timestamp, aes_key):
    transcript = REFRESH_LABEL + b"\x00"
    for f in (airport, device, key_id, public_key, op_id, str(created_at), str(timestamp)):
        transcript += field(f)
    aes_hash = hashlib.sha256(aes_key).hexdigest()
    proof_key = key_id + aes_hash
    signature = hmac.new(proof_key.encode("utf-8"), transcript, hashlib.sha256).hexdigest()
    return {
        "name": name,
        "airport_id": airport,
        "device_id": device,
        "current_key_id": key_id,
        "public_key": public_key,
        "operation_id": op_id,
        "operation_created_at": created_at,
        "timestamp": timestamp,
        "aes_key_hex": aes_key.hex(),
        "aes_hash": aes_hash,
        "proof_key": proof_key,
        "transcript_hex": transcript.hex(),
        "signature": signature,
    }


def canonical(v):
    if isinstance(v, dict):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + canonical(v[k]) for k in sorted(v)) + "}"
    if isinstance(v, list):
        return "[" + ",".join(canonical(x) for x in v) + "]"
    return json.dumps(v, ensure_ascii=False, separators=(",", ":"))


def main():
    previous = {}
    if os.path.exists(OUT):
        with open(OUT, encoding="utf-8") as f:
            previous = json.load(f)

    key = bytes(range(32))
    envelopes = [
        envelope_case("health query", key, bytes.fromhex("000102030405060708090a0b"),
                      '{"v":2,"a":"service.health","p":{},"s":null,"t":1797000000,"trace_id":"service-health-0f0e"}',
                      1797000000),
        envelope_case("empty plaintext", bytes([0xA5] * 32), bytes([0x11] * 12), "", 1700000000),
        envelope_case("non-ascii reply", key, bytes.fromhex("ffeeddccbbaa998877665544"),
                      '{"c":0,"m":"成功","d":{"ok":true}}', 1797000300),
    ]

    public_key_text = "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAvelmoraTestKeyText=="
    refreshes = [
        refresh_case("refresh proof", "AIRPORT_3B71E9D04A62", "dev-7f3a9c", "k_0123456789abcdef01234567",
                     public_key_text, "3f2b8c1e-9d4a-4e6f-a1b2-c3d4e5f60718", 1797000000, 1797000042,
                     bytes(range(32, 64))),
        refresh_case("non-ascii device", "AIRPORT_3B71E9D04A62", "设备-01", "k_ffff", public_key_text,
                     "00000000-0000-4000-8000-000000000000", 1, 2, bytes([7] * 32)),
    ]

    fingerprint_body = {"public_key": "AAAA", "device_id": "dev-1", "platform": "windows",
                        "client_version": "1.2.40", "nested": {"b": [1, "x"], "a": None}}
    fingerprint = {"body": fingerprint_body, "canonical": canonical(fingerprint_body),
                   "sha256": hashlib.sha256(canonical(fingerprint_body).encode("utf-8")).hexdigest()}

    seed = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
    signer = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
    payload = json.dumps({"schema": "api-transport@1", "scope": "AIRPORT_3B71E9D04A62", "revision": 3,
                          "expires_at": 1799999999, "enabled": False, "origins": ["https://127.0.0.1:8443"],
                          "entries": [], "platforms": ["windows", "linux"], "https_fallback": True},
                         separators=(",", ":"))
    public_raw = signer.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    transport = {"seed_hex": seed.hex(), "public_key": b64(public_raw), "payload": payload,
                 "signature": b64(signer.sign(payload.encode("utf-8")))}

    new_oaep = "--new-oaep" in sys.argv or not os.path.exists(RSA_PEM) or "oaep" not in previous
    if new_oaep:
        private = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        with open(RSA_PEM, "wb") as f:
            f.write(private.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                          serialization.NoEncryption()))
        plaintext = bytes(range(100, 132))
        ciphertext = private.public_key().encrypt(
            plaintext, padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None))
        spki = private.public_key().public_bytes(serialization.Encoding.DER,
                                                 serialization.PublicFormat.SubjectPublicKeyInfo)
        oaep = {"private_key_file": "oaep_private_key.pem", "public_key_spki_b64": b64(spki),
                "plaintext_hex": plaintext.hex(), "ciphertext_b64": b64(ciphertext)}
    else:
        oaep = previous["oaep"]

    doc = {
        "constants": {"refresh_transcript_label": REFRESH_LABEL.decode("ascii"),
                      "refresh_credential_prefix": REFRESH_CREDENTIAL_PREFIX,
                      "freshness_window_seconds": 300},
        "envelopes": envelopes,
        "refresh_transcripts": refreshes,
        "request_fingerprint": fingerprint,
        "transport_signature": transport,
        "oaep": oaep,
    }
    with open(OUT, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
