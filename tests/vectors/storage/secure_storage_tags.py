#!/usr/bin/env python3
"""Writes secure_storage_tags.json: the settled-state tags of owner-merged values, the memo
tags of the unreadable registry and the ids of storage diagnostic events, under fixed
inputs.

Computed with Python's hashlib and hmac alone, independently of the C++ code that must
reproduce them.
"""
import hashlib
import hmac
import json
import os

DIAG_TAG_LABEL = b"Tarnwell/secure-storage/diag-tag/v1"
EVENT_ID_LABEL = b"tarnwell/storage-diag/event/v1"


def hmac256(key: bytes, data: bytes) -> bytes:
    return hmac.new(key, data, hashlib.sha256).digest()


def diag_key(master: bytes) -> bytes:
    return hmac256(master, DIAG_TAG_LABEL)


def hmac_hex_prefix(key: bytes, parts, n: int) -> str:
    return hmac256(key, b"\x00".join(p.encode("utf-8") for p in parts))[:n].hex()


def event_id(launch_id: str, ident: str, reason: str) -> str:
    h = hashlib.sha256(EVENT_ID_LABEL + b"\x00" + launch_id.encode("utf-8") + b"\x00" + ident.encode("utf-8")
                       + b"\x00" + reason.encode("utf-8")).hexdigest()
    v = "%x" % ((int(h[16], 16) & 3) | 8)
    return "event-" + h[0:8] + "-" + h[8:12] + "-4" + h[13:16] + "-" + v + h[17:20] + "-" + h[20:32]


MASTER = bytes.fromhex("00112233445566778899aabbccddeeff102132435465768798a9bacbdcedfe0f")
OTHER = bytes.fromhex("ff" * 16 + "01" * 16)

settled = []
for key in (MASTER, OTHER):
    for name in ("payment_plan_order_submission_fences", "user_subscriptions"):
        for entry in ("order-1001", "sub:\u00e9t\u00e9-42", ""):
            settled.append({
                "masterKey": key.hex(),
                "name": name,
                "entryId": entry,
                "entryTag": hmac_hex_prefix(diag_key(key), ["settled", name, entry], 16),
                "settlerTag": hmac_hex_prefix(diag_key(key), ["settled_by", name], 16),
            })

memo = [
    {"masterKey": MASTER.hex(), "label": label, "tag": hmac_hex_prefix(diag_key(MASTER), ["memo", label], 4)}
    for label in ("p:build-host:linux:/home/ada", "p:3d1219c7c4c5404aaa1f6d2a48adfda4:linux:/home/ada",
                  "p:3d1219c7c4c5404aaa1f6d2a48adfda4:linux")
]

events = [
    {"launchId": launch, "id": ident, "reason": reason, "eventId": event_id(launch, ident, reason)}
    for launch, ident, reason in (
        ("0a1b2c3d", "deadbeef", "locked"),
        ("0a1b2c3d", "deadbeef", "unlocked_late"),
        ("ffffffff", "00000000", "salt_reminted_with_ciphertext"),
        ("12345678", "9abcdef0", "state_backup"),
        ("00000000", "11111111", "journal_key_reminted"),
        ("a0a0a0a0", "b1b1b1b1", "identity_quarantined"),
    )
]

doc = {
    "about": "diag key = HMAC-SHA256(master, diagTagLabel); tags = first bytes of HMAC-SHA256(diag key, parts joined "
             "with NUL) as hex (settled 16, memo 4); event id from SHA-256(label NUL launch NUL id NUL reason)",
    "diagTagLabel": DIAG_TAG_LABEL.decode("ascii"),
    "settled": settled,
    "memo": memo,
    "events": events,
}

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "secure_storage_tags.json"), "w", encoding="utf-8") as f:
    json.dump(doc, f, ensure_ascii=False, indent=2)
    f.write("\n")
