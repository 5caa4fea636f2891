#pragma once

// The text envelopes of protected preference values:
//   "ENCv3:" base64(nonce12 | AES-256-GCM ciphertext | tag16) under a per-entry sub-key;
//            the only form written.
//   "ENCv2:" the same layout under the legacy v2 host key; read only.
//   "ENC:"   base64(iv16 | ciphertext | HMAC-SHA256 tag32), an HMAC key stream under the
//            legacy v1 key; read only.
// Opening never throws: every failure answers none. Sub-keys and keys computed here are
// wiped before the call returns, whatever the outcome.
//
// Threads: pure functions; main thread or worker alike.

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

// Inputs of the legacy v1 key: the build passphrase and the host facts of the old build.
struct LegacyV1KeyInputs {
    QString passphrase;
    std::optional<QString> hostName;
    QString platform;
    std::optional<QString> osVersion;
    std::optional<QString> home;
};

// What the key state says about writing (owned by secure storage's key state).
struct SealKeyState {
    std::optional<QByteArray> masterKey;
    QString keySource;
    bool wrapMode = false;
    bool ready = false;
};

// The keys an open may try, in the order they are tried.
struct EnvelopeOpenKeys {
    QList<QByteArray> v3Keys; // master key, learned keys, derived keys by finish order
    std::optional<QByteArray> legacyV2Key; // only when already derived this run
    std::function<std::optional<QByteArray>()> legacyV1Key; // computed per "ENC:" value; may be empty
};

class SecureEnvelope {
public:
    // Names the product family and the purpose; followed directly by the preference key.
    // Never change it: every stored "ENCv3:"/"ENCv2:" value depends on it.
    static constexpr char kSubKeyLabel[] = "Tarnwell/secure-storage/entry-subkey/v1:";

    static constexpr char kPrefixV3[] = "ENCv3:";
    static constexpr char kPrefixV2[] = "ENCv2:";
    static constexpr char kPrefixV1[] = "ENC:";

    // Iterations of the legacy v1 key's HMAC chain.
    static constexpr int kLegacyV1Rounds = 10000;

    enum class Generation { V3, V2 };

    // HMAC-SHA256(key, label | prefKey): 32 bytes; the caller wipes it.
    static QByteArray subKey(const QByteArray& key, const QString& prefKey);

    // "ENCv3:" of value under writeKey with the given 12-byte nonce. Throws CryptoError on
    // a bad key or nonce.
    static QString sealWithNonce(const QString& value, const QString& prefKey, const QByteArray& writeKey, const QByteArray& nonce);

    // The store's seal: refuses with SecureStorageStateError unless the key state allows
    // writing, then seals with a fresh nonce from random.
    static QString seal(
        const QString& value, const QString& prefKey, const SealKeyState& state, const std::function<QByteArray(int)>& random);
    // The key seal() writes with; throws the same SecureStorageStateError when it may not.
    static QByteArray writeKey(const SealKeyState& state);

    static std::optional<QString> openWith(const QByteArray& key, const QString& stored, const QString& prefKey, Generation generation);
    static std::optional<QString> openV3With(const QByteArray& key, const QString& stored, const QString& prefKey)
    {
        return openWith(key, stored, prefKey, Generation::V3);
    }
    // openV3With of the text whose Latin-1 bytes stored holds (the preferences file's form of
    // a long text), decoded straight from them: the same answer, without a UTF-16 copy.
    static std::optional<QString> openV3Latin1(const QByteArray& key, const QByteArray& stored, const QString& prefKey);

    static QByteArray legacyV1Key(const LegacyV1KeyInputs& inputs);
    static std::optional<QString> openLegacyV1(const QString& stored, const QByteArray& legacyKey);

    // Tries the keys that fit the stored text's prefix; none when none opens it.
    static std::optional<QString> openAny(const QString& stored, const QString& prefKey, const EnvelopeOpenKeys& keys);

private:
    static std::optional<QString> openBody(const QByteArray& key, std::optional<QByteArray> body, const QString& prefKey);
};
