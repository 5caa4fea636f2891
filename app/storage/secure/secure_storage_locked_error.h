#pragma once

#include "app/storage/secure_storage_state_error.h"

// The store is locked because the machine's hardware identifier could not be read (or
// reads absent where one was read before). Protected names stay unreadable until a retry,
// a waiver or the no-identifier proof lifts the lock.
class SecureStorageLockedError : public SecureStorageStateError {
public:
    explicit SecureStorageLockedError(const QString& detail)
        : SecureStorageStateError(
            QStringLiteral("secure_storage_locked"), QStringLiteral("device identity unavailable (") + detail + QLatin1Char(')'))
        , m_detail(detail)
    {
    }

    const QString& detail() const noexcept { return m_detail; }

private:
    QString m_detail;
};
