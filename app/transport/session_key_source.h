#pragma once

// What the encrypted request path needs of the key manager: the session's AES key, the
// identifier of its key record and the key refresh. The API client's KeyManagerAccess is one.
//
// Threads: main thread.

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>

class SessionKeySource {
public:
    virtual ~SessionKeySource() = default;

    // The 32-byte session key; fast selects the short fetch budget. Fails when there is none.
    virtual QCoro::Task<QByteArray> getKey(bool fast = false) = 0;
    // Runs the identity key refresh; true on success, false on any failure (never throws).
    virtual QCoro::Task<bool> refreshKey() = 0;
    // "key_id" of the current key record, empty when none is held.
    virtual QString keyId() const = 0;
};
