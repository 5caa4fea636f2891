#pragma once

// Makes the client's RSA key pairs and handles their encoded forms: the public key travels
// as base64 of a DER SubjectPublicKeyInfo, the private key's numbers come out of the stored
// blob, and the session key the service seals to the public key is opened with RSA-OAEP.
//
// Every random bit of a key pair comes from the system's cryptographic generator (OpenSSL's
// RAND_bytes), not from a generator seeded once by the instance.
//
// Threads: reentrant; generateKeyPair is CPU-bound (tens of milliseconds), so callers on the
// main thread run it through runInWorker.

#include "app/identity/rsa_key_pair.h"

#include <QString>

#include <optional>

class RsaKeyService {
public:
    static constexpr int kModulusBits = 2048;
    static constexpr quint32 kPublicExponent = 65537;

    RsaKeyPair generateKeyPair() const;

    QByteArray encodeSpki(const RsaPublicKey& key) const;
    QString publicKeyToSpkiBase64(const RsaPublicKey& key) const;
    // Throws the reader's ArgumentError or DerIndexError.
    RsaPublicKey parseSpki(const QByteArray& der) const;
    // None for bad base64 and for every failure of parseSpki.
    std::optional<RsaPublicKey> tryParseSpkiBase64(const QString& text) const;

    // n, d, p, q from start, with e derived; throws the reader's errors, and
    // IdentityFormatError("invalid private key") when p*q differs from n.
    RsaPrivateKey readPrivateKeyFields(const QByteArray& blob, qsizetype start) const;

    // The decoded message of one OAEP block (SHA-256, MGF1-SHA-256, empty label), whatever its
    // length. Throws IdentityStateError("RSA decryption failed") for any failure.
    QByteArray decryptOaep(const QByteArray& ciphertext, const RsaPrivateKey& key) const;
};
