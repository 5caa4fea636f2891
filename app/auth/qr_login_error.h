#pragma once

#include "app/runtime/app_error.h"
#include "app/transport/encrypted_http_errors.h"

// Why a login link could not be used. The screens word each reason; a refusal of the service
// carries the service's own message.
enum class QrLoginReason {
    serviceRefused,
    invalidLink,
    codeExpired,
    serviceUnavailable,
    otherAirportBuild,
    crossAirportUnsupported,
    airportNotConfigured,
    airportSwitchedDuringConfirm,
    airportMismatch,
};

// A login link that could not be used: unparsable, of another kind, or refused by the service.
class QrLoginError : public AppError {
public:
    explicit QrLoginError(QrLoginReason reason, const QString& code = QStringLiteral("qr_login"))
        : AppError(code, diagnosticText(reason))
        , m_reason(reason)
    {
    }
    // The service refused with this message, shown as it stands unless the encrypted path
    // worded it around the service's own (problem, serviceMessage): the screens word that.
    QrLoginError(const QString& message, const QString& code, EncryptedHttpProblem problem = EncryptedHttpProblem::serviceStated,
        const QString& serviceMessage = {})
        : AppError(code, message)
        , m_reason(QrLoginReason::serviceRefused)
        , m_problem(problem)
        , m_serviceMessage(serviceMessage)
    {
    }

    QrLoginReason reason() const noexcept { return m_reason; }
    EncryptedHttpProblem problem() const noexcept { return m_problem; }
    const QString& serviceMessage() const noexcept { return m_serviceMessage; }

private:
    static QString diagnosticText(QrLoginReason reason)
    {
        switch (reason) {
        case QrLoginReason::serviceRefused:
            break;
        case QrLoginReason::invalidLink:
            return QStringLiteral("invalid login link");
        case QrLoginReason::codeExpired:
            return QStringLiteral("login code expired");
        case QrLoginReason::serviceUnavailable:
            return QStringLiteral("login service unavailable");
        case QrLoginReason::otherAirportBuild:
            return QStringLiteral("link of another airport's build");
        case QrLoginReason::crossAirportUnsupported:
            return QStringLiteral("cross-airport login unsupported");
        case QrLoginReason::airportNotConfigured:
            return QStringLiteral("no airport configured");
        case QrLoginReason::airportSwitchedDuringConfirm:
            return QStringLiteral("airport switched during the confirmation");
        case QrLoginReason::airportMismatch:
            return QStringLiteral("link of another airport");
        }
        return QStringLiteral("login link refused");
    }

    QrLoginReason m_reason;
    EncryptedHttpProblem m_problem = EncryptedHttpProblem::serviceStated;
    QString m_serviceMessage;
};
