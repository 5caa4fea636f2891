#pragma once

#include "app/runtime/app_error.h"

// The TLS handshake failed or the peer's certificate was refused. The thrower says which, so
// the screens can tell a refused certificate (often a wrong clock or an intercepting proxy)
// from a handshake cut short.
class TlsError : public AppError {
public:
    enum class Cause { handshake, certificate };

    explicit TlsError(const QString& message, Cause cause = Cause::handshake)
        : AppError(QStringLiteral("tls"), message)
        , m_cause(cause)
    {
    }

    Cause cause() const noexcept { return m_cause; }
    bool certificateRefused() const noexcept { return m_cause == Cause::certificate; }

private:
    Cause m_cause;
};
