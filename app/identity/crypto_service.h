#pragma once

// The symmetric primitives the identity code and its neighbours use: HMAC-SHA256 under an
// explicit key with its constant-time check, SHA-256, hex decoding, random bytes, and an
// installed 32-byte key for the owners that seal with one. A plain class: every owner makes
// its own instance; one that never installs a key still has everything but the key.
//
// Random bytes come straight from the system's cryptographic generator (OpenSSL's RAND_bytes),
// never from a generator seeded once per instance.
//
// Threads: an instance belongs to the thread that uses it; nothing is locked.

#include <QByteArray>
#include <QString>

class CryptoService {
public:
    CryptoService() = default;
    ~CryptoService();
    CryptoService(const CryptoService&) = delete;
    CryptoService& operator=(const CryptoService&) = delete;

    // Installs a private copy of exactly 32 bytes, replacing any earlier key. Throws
    // ArgumentError("Master key must be 32 bytes") and keeps the previous state otherwise.
    void initialize(const QByteArray& key);
    bool isInitialized() const { return m_initialized; }
    // Throws IdentityStateError("CryptoService not initialized. Call initialize() first.").
    void ensureInitialized() const;
    // The installed key; ensureInitialized first.
    const QByteArray& key() const;
    // Zeroes and drops the installed key.
    void wipeCryptoKey();

    QByteArray hmacSha256(const QByteArray& data, const QByteArray& key) const;
    // False unless expected is the 32-byte HMAC of data; all 32 positions are compared.
    bool verifyHmacSha256(const QByteArray& data, const QByteArray& expected, const QByteArray& key) const;
    QByteArray sha256(const QByteArray& data) const;
    // Pairs of hex digits of either case. Throws IdentityFormatError("Hex string has odd
    // length") or IdentityFormatError for a pair that is not hex.
    QByteArray hexToBytes(const QString& text) const;
    QByteArray randomBytes(int n) const;
    QByteArray generateKey() const { return randomBytes(32); }

private:
    QByteArray m_key;
    bool m_initialized = false;
};

// n bytes from the system's cryptographic generator.
QByteArray secureRandomBytes(int n);

// The per-entry sub-key of secure storage: HMAC-SHA256 of the storage label and the entry
// name under the master key (the one derivation the stored entries use).
QByteArray deriveSubKey(const QByteArray& masterKey, const QString& entryName);
