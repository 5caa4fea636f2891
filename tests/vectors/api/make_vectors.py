#!/usr/bin/env python3
"""Known answers for the client-mutation journal: canonical parameter texts and request
fingerprints, computed with Python's json and hashlib only (nothing of the client).

canonical: keys sorted by UTF-16 code units, no white space, JSON escapes as JSON writes them
(non-ASCII kept as UTF-8). fingerprint: SHA-256 over b"tarnwell/client-mutation-request/v1",
one zero byte, then tenant, device, owner, action, "1"/"0", canonical params, each as a 4-byte
big-endian length and its UTF-8 bytes; lower-case hex.
"""
import hashlib
import json
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vectors.json")


def canonical(value):
    if isinstance(value, dict):
        keys = sorted(value.keys(), key=lambda k: k.encode("utf-16-be"))
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + canonical(value[k]) for k in keys) + "}"
    if isinstance(value, list):
        return "[" + ",".join(canonical(v) for v in value) + "]"
    return json.dumps(value, ensure_ascii=False)


def fingerprint(owner, action, tenant, device, params, session_bound):
    data = b"tarnwell/client-mutation-request/v1" + b"\x00"
    for field in (tenant, device, owner, action, "1" if session_bound else "0", canonical(params)):
        raw = field.encode("utf-8")
        data += struct.pack(">I", len(raw)) + raw
    return hashlib.sha256(data).hexdigest()


CASES = [
    {"name": "redeem one letter", "owner": "owner-1", "action": "user.redeem", "tenant": "AIRPORT_3B71E9D04A62", "device": "dev-1",
     "params": {"code": "x"}, "session_bound": True},
    {"name": "pre-auth code", "owner": "", "action": "auth.send_verify", "tenant": "AIRPORT_3B71E9D04A62", "device": "dev-1",
     "params": {"email": "a@b.test", "scene": "login"}, "session_bound": False},
    {"name": "order with nesting", "owner": "owner-1", "action": "plan.order", "tenant": "T1", "device": "dev-1",
     "params": {"period": "month_price", "plan_id": 2, "extra": {"z": [1, "two", None, True], "a": 1.5}}, "session_bound": True},
    {"name": "keys beyond the BMP", "owner": "o", "action": "user.redeem", "tenant": "T1", "device": "d",
     "params": {"b": 1, "a": 2, "\ue000": 3, "\U0001F600": 4, "\u00e9": "caf\u00e9"}, "session_bound": True},
]


def main():
    out = []
    for case in CASES:
        entry = dict(case)
        entry["canonical"] = canonical(case["params"])
        entry["fingerprint"] = fingerprint(case["owner"], case["action"], case["tenant"], case["device"], case["params"], case["session_bound"])
        out.append(entry)
    with open(OUT, "w", encoding="utf-8") as f:
        json.dump({"request_fingerprints": out}, f, indent=2, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
