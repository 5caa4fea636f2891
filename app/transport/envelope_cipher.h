#pragma once

// Seals and opens envelope bodies with one 32-byte session key (AES-256-GCM, 128-bit tag, no
// associated data). Every nonce comes from the system's secure random generator, so no two
// sealings under a key can share one. Reentrant; holds only its key.

#include "app/transport/encrypted_envelope.h"

#include <QByteArray>
#include <QString>

#include <optional>

class EnvelopeCipher {
public:
    // Throws ArgumentError("Master key must be 32 bytes") for a key of another length.
    explicit EnvelopeCipher(QByteArray key);
    ~EnvelopeCipher();
    EnvelopeCipher(const EnvelopeCipher&) = delete;
    EnvelopeCipher& operator=(const EnvelopeCipher&) = delete;

    // The timestamp is taken from the clock after encrypting.
    EncryptedEnvelope encryptBytes(const QByteArray& plaintext) const;
    EncryptedEnvelope encryptText(const QString& plaintext) const;

    // None when the tag does not match (or the text is not strict UTF-8).
    std::optional<QByteArray> decryptBytes(const EncryptedEnvelope& envelope) const;
    std::optional<QString> decryptText(const EncryptedEnvelope& envelope) const;

    const QByteArray& key() const { return m_key; }

private:
    QByteArray m_key;
};
