#pragma once

// The two endings of a key registration or refresh that callers tell apart: the service
// refused it (with its code), or it never got a definite answer (the journalled operation is
// sent again on the next call).

#include "app/identity/identity_errors.h"
#include "app/identity/pending_key_operation.h"

#include <optional>

class KeyOperationRejectedError : public IdentityStateError {
public:
    KeyOperationRejectedError(ClientIdentityOperationKind kind, std::optional<qint64> code)
        : IdentityStateError(
            QStringLiteral("V3 key operation rejected (code=%1)").arg(code ? QString::number(*code) : QStringLiteral("invalid")),
            QStringLiteral("key_operation_rejected"))
        , m_kind(kind)
        , m_serviceCode(code)
    {
    }
    ClientIdentityOperationKind kind() const { return m_kind; }
    std::optional<qint64> serviceCode() const { return m_serviceCode; }

private:
    ClientIdentityOperationKind m_kind;
    std::optional<qint64> m_serviceCode;
};

class KeyOperationNetworkError : public IdentityStateError {
public:
    explicit KeyOperationNetworkError(const QString& cause)
        : IdentityStateError(QStringLiteral("V3 key operation network failure: ") + cause, QStringLiteral("key_operation_network"))
    {
    }
};

// A reply the service gave without settling the operation (HTTP failure, busy or conflict
// codes): counted with the network failures, so the operation stays journalled.
class KeyOperationHttpFailure : public IdentityStateError {
public:
    KeyOperationHttpFailure()
        : IdentityStateError(QStringLiteral("V3 key operation HTTP failure"), QStringLiteral("key_operation_http"))
    {
    }
};

// A registration is refused while a provisional device identifier from a waiver still waits
// to be settled: registering now would bind the key to an identifier that may change.
class WaivedIdentityPendingError : public IdentityStateError {
public:
    WaivedIdentityPendingError()
        : IdentityStateError(QStringLiteral("secure waived identity pending"), QStringLiteral("waived_identity_pending"))
    {
    }
};
