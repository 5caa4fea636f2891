#pragma once

// The errors of the client's keys and device identity. A state error says the operation
// cannot go on as things stand; a format error says a stored or received record does not
// have its form. Callers decide by type (and the key operation errors by their fields),
// never by the message.

#include "app/runtime/app_error.h"

#include <optional>

class IdentityStateError : public AppError {
public:
    explicit IdentityStateError(const QString& message, const QString& code = QStringLiteral("identity_state"))
        : AppError(code, message)
    {
    }
};

class IdentityFormatError : public AppError {
public:
    explicit IdentityFormatError(const QString& message)
        : AppError(QStringLiteral("identity_format"), message)
    {
    }
};

// The identity scope (tenant, device, account owner or one of the generations) moved on
// while an operation ran.
class IdentityScopeChanged : public IdentityStateError {
public:
    IdentityScopeChanged()
        : IdentityStateError(QStringLiteral("client identity scope changed"), QStringLiteral("identity_scope_changed"))
    {
    }
};

// A DER or key blob read that ran past the end of its bytes.
class DerIndexError : public IdentityFormatError {
public:
    DerIndexError()
        : IdentityFormatError(QStringLiteral("read past the end of the encoded key"))
    {
    }
};
