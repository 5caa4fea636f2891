#pragma once

// What the service API client uses of the key manager: the session's AES key and its
// identifier, the key refresh, and the session token and account owner of the client identity
// key bundle. Main thread. The identity layer implements production() over its key manager.

#include "app/transport/session_key_source.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>

#include <optional>

// The session key, its identifier and the refresh are the encrypted request path's part
// (SessionKeySource).
class KeyManagerAccess : public SessionKeySource {
public:
    static KeyManagerAccess& production();

    virtual QCoro::Task<std::optional<QString>> sessionToken() = 0;
    virtual QCoro::Task<std::optional<QString>> accountOwner() = 0;
    // Writes the token into the identity key bundle, or clears the session from it; fails with
    // SessionCacheStale when generation is no longer current.
    virtual QCoro::Task<void> commitSessionBundle(bool clear, qint64 generation, std::optional<QString> token) = 0;
};
