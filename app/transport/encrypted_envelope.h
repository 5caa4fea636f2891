#pragma once

#include "app/runtime/json.h"

#include <QByteArray>

// One AES-256-GCM sealing: ciphertext without the tag, the 12-byte nonce, the 16-byte tag and
// the Unix second of sealing. Its JSON form carries no signature.
struct EncryptedEnvelope {
    QByteArray ciphertext;
    QByteArray nonce;
    QByteArray tag;
    qint64 timestamp = 0;

    // {"encrypted_data", "iv", "tag" (standard base64 with padding), "timestamp"}, in that order.
    Json toJson() const;
};
