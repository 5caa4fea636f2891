#pragma once

// The stored form of an RSA private key: base64 of a blob. Version 2, the one written, is
// the byte 0x02, the four length-prefixed numbers n, d, p, q and an HMAC-SHA256 tag over
// everything before it, under an integrity key derived from the installation salt, so that
// a damaged or foreign blob is refused instead of yielding a wrong key. Version 1 (the four
// numbers alone, from an older build) is still read.
//
// Reentrant.

#include "app/identity/rsa_key_pair.h"

#include <QByteArray>
#include <QString>

#include <optional>

class RsaKeyService;

class PrivateKeyBlob {
public:
    // 28 ASCII characters; every stored blob depends on it, so it never changes.
    static constexpr char kIntegrityLabel[] = "tarnwell/rsa-integrity-key/2";
    static constexpr int kSaltBytes = 32;

    // SHA-256(salt | ":" | label); none without a 32-byte salt.
    static std::optional<QByteArray> integrityKeyFor(const std::optional<QByteArray>& installSalt);
    // The salt from its stored base64 text: exactly 32 bytes, else none.
    static std::optional<QByteArray> saltFromText(const std::optional<QString>& stored);

    // Throws IdentityStateError without an integrity key; no blob is written under a weak one.
    static QString encode(const RsaPrivateKey& key, const std::optional<QByteArray>& integrityKey);
    // Either version, with the public exponent derived. Throws IdentityFormatError (not
    // base64, unreadable numbers), ArgumentError ("Empty private key data", "Private key
    // too short for v2"), IdentityStateError (no integrity key for a v2 blob, "Private key
    // integrity check failed (HMAC mismatch)").
    static RsaPrivateKey decode(const QString& text, const std::optional<QByteArray>& integrityKey, const RsaKeyService& rsa);
};
