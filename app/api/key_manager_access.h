#pragma once

// What the service API client uses of the key manager: the session's AES key and its
// identifier, the key refresh, and the session token and account owner of the client identity
// key bundle. Main thread. The identity layer implements production() over its key manager.

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>

#include <optional>

class KeyManagerAccess {
public:
    virtual ~KeyManagerAccess() = default;
    static KeyManagerAccess& production();

    // The 32-byte session key; fast selects the short fetch budget. Fails when there is none.
    virtual QCoro::Task<QByteArray> getKey(bool fast = false) = 0;
    // Runs the identity key refresh; true on success, false on any failure (never throws).
    virtual QCoro::Task<bool> refreshKey() = 0;
    // "key_id" of the current key record, empty when none is held.
    virtual QString keyId() const = 0;
    virtual QCoro::Task<std::optional<QString>> sessionToken() = 0;
    virtual QCoro::Task<std::optional<QString>> accountOwner() = 0;
    // Writes the token into the identity key bundle, or clears the session from it; fails with
    // SessionCacheStale when generation is no longer current.
    virtual QCoro::Task<void> commitSessionBundle(bool clear, qint64 generation, std::optional<QString> token) = 0;
};
