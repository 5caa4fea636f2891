#!/usr/bin/env python3
"""Known answers for the support chat's picture endpoint, written from its wire description with
Python's hashlib/hmac and the python3-cryptography package only (nothing of the client or of
devservice).

proof: HMAC-SHA256, lower-case hex, keyed with the UTF-8 bytes of the lower-case hex SHA-256 of
the 32-byte session key, over the label (ASCII, then one NUL byte) followed by every field as a
4-byte big-endian length and its UTF-8 bytes.
  upload fields:   airport, device, key id, session token, operation id, creation time (decimal),
                   session uuid, lower-case hex SHA-256 of the picture
  download fields: airport, device, key id, session token, session uuid, seq (decimal)
reply envelope: AES-256-GCM of the reply's JSON text (nonce 12 bytes, tag 16 bytes, no
additional data), "encrypted_data", "iv" and "tag" in standard base64, "signature" the
lower-case hex HMAC-SHA256 under the same derived key of encrypted_data + iv + tag + the decimal
timestamp.
"""
import base64
import hashlib
import hmac
import json
import os
import struct

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vectors.json")

UPLOAD_LABEL = b"tarnwell.v3.client-cs-image-upload\x00"
DOWNLOAD_LABEL = b"tarnwell.v3.client-cs-image-download\x00"
assert len(UPLOAD_LABEL) == 35 and len(DOWNLOAD_LABEL) == 37

KEY = bytes(range(32))
PICTURE = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4


def derived_key(key):
    return hashlib.sha256(key).hexdigest().encode("utf-8")


def proof(label, fields, key):
    data = label
    for field in fields:
        raw = field.encode("utf-8")
        data += struct.pack(">I", len(raw)) + raw
    return hmac.new(derived_key(key), data, hashlib.sha256).hexdigest()


def envelope(key, inner, nonce, timestamp):
    sealed = AESGCM(key).encrypt(nonce, inner.encode("utf-8"), None)
    e = base64.b64encode(sealed[:-16]).decode()
    i = base64.b64encode(nonce).decode()
    g = base64.b64encode(sealed[-16:]).decode()
    signature = hmac.new(derived_key(key), (e + i + g + str(timestamp)).encode("utf-8"), hashlib.sha256).hexdigest()
    return {"timestamp": timestamp, "encrypted_data": e, "iv": i, "tag": g, "signature": signature}


def main():
    sha = hashlib.sha256(PICTURE).hexdigest()
    upload = ["AIRPORT_3B71E9D04A62", "dev-vector-1", "kid-7", "token-\u00e9\u03a9", "1b4e28ba-2fa1-41d2-883f-0016d3cca427",
              "1700000000", "5f0c3a9e-0000-4000-8000-00000000abcd", sha]
    download = ["AIRPORT_3B71E9D04A62", "dev-vector-1", "kid-7", "token-\u00e9\u03a9", "5f0c3a9e-0000-4000-8000-00000000abcd", "42"]
    inner = json.dumps({"c": 0, "m": "ok", "d": {"seq": 17},
                        "operation_receipt": {"state": "completed", "id": upload[4], "created_at": 1700000000}},
                       separators=(",", ":"))
    out = {
        "key_hex": KEY.hex(),
        "picture_hex": PICTURE.hex(),
        "picture_sha256": sha,
        "upload": {"label_hex": UPLOAD_LABEL.hex(), "fields": upload, "proof": proof(UPLOAD_LABEL, upload, KEY)},
        "download": {"label_hex": DOWNLOAD_LABEL.hex(), "fields": download, "proof": proof(DOWNLOAD_LABEL, download, KEY)},
        "empty_fields": {"label_hex": DOWNLOAD_LABEL.hex(), "fields": ["", ""], "proof": proof(DOWNLOAD_LABEL, ["", ""], KEY)},
        "reply": {"inner": inner, "envelope": envelope(KEY, inner, bytes(range(100, 112)), 1700000000)},
    }
    with open(OUT, "w", encoding="utf-8") as f:
        json.dump(out, f, indent=2, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
