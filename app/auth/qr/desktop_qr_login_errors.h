#pragma once

// The errors of the desktop QR login. Each names its problem, which the QR panel words for
// the user; the message is the English diagnostic the logs and the traces carry.

#include "app/runtime/app_error.h"

enum class DesktopQrProblem {
    other, // the message is shown as it stands
    deviceIdUnavailable,
    actionNotAdvertised,
    airportIdMissing,
    middlewareNotConfigured,
    initReplyInvalid,
    sessionBindingInvalid,
    sessionInvalid,
    confirmAirportMismatch,
    unknownState, // detail: the state the service answered
    keyReverified,
    keyRecoveryFailed,
    bindingChanged,
    stepFailed, // see step(), cause() and serviceCode()
};

// The step of the login that failed, and why, as far as the client can tell.
enum class DesktopQrStep { generate, queryStatus };
enum class DesktopQrStepCause { networkTransient, networkDown, serviceUnavailable, serviceCode, unknown };

class DesktopQrLoginException : public AppError {
public:
    explicit DesktopQrLoginException(const QString& message, const QString& code = QStringLiteral("desktop_qr"))
        : AppError(code, message)
    {
    }
    explicit DesktopQrLoginException(
        DesktopQrProblem problem, const QString& detail = {}, const QString& code = QStringLiteral("desktop_qr"))
        : AppError(code, diagnosticText(problem) + (detail.isEmpty() ? QString() : QStringLiteral(": ") + detail))
        , m_problem(problem)
        , m_detail(detail)
    {
    }
    static DesktopQrLoginException stepFailure(DesktopQrStep step, DesktopQrStepCause cause, qint64 serviceCode = 0)
    {
        DesktopQrLoginException e(
            DesktopQrProblem::stepFailed, step == DesktopQrStep::generate ? QStringLiteral("generate") : QStringLiteral("query status"));
        e.m_step = step;
        e.m_cause = cause;
        e.m_serviceCode = serviceCode;
        return e;
    }

    DesktopQrProblem problem() const noexcept { return m_problem; }
    const QString& detail() const noexcept { return m_detail; }
    DesktopQrStep step() const noexcept { return m_step; }
    DesktopQrStepCause cause() const noexcept { return m_cause; }
    qint64 serviceCode() const noexcept { return m_serviceCode; }

private:
    static QString diagnosticText(DesktopQrProblem problem)
    {
        switch (problem) {
        case DesktopQrProblem::other:
            break;
        case DesktopQrProblem::deviceIdUnavailable:
            return QStringLiteral("device id unavailable");
        case DesktopQrProblem::actionNotAdvertised:
            return QStringLiteral("QR V3 action not advertised by the core");
        case DesktopQrProblem::airportIdMissing:
            return QStringLiteral("airport id missing");
        case DesktopQrProblem::middlewareNotConfigured:
            return QStringLiteral("middleware not configured");
        case DesktopQrProblem::initReplyInvalid:
            return QStringLiteral("desktop QR init reply invalid");
        case DesktopQrProblem::sessionBindingInvalid:
            return QStringLiteral("desktop QR session binding invalid");
        case DesktopQrProblem::sessionInvalid:
            return QStringLiteral("desktop login session invalid");
        case DesktopQrProblem::confirmAirportMismatch:
            return QStringLiteral("desktop login confirmation does not match the airport");
        case DesktopQrProblem::unknownState:
            return QStringLiteral("unknown desktop login state");
        case DesktopQrProblem::keyReverified:
            return QStringLiteral("device key reverified");
        case DesktopQrProblem::keyRecoveryFailed:
            return QStringLiteral("device key invalid and not recovered");
        case DesktopQrProblem::bindingChanged:
            return QStringLiteral("device, airport or login generation changed");
        case DesktopQrProblem::stepFailed:
            return QStringLiteral("desktop QR step failed");
        }
        return QStringLiteral("desktop QR login failed");
    }

    DesktopQrProblem m_problem = DesktopQrProblem::other;
    QString m_detail;
    DesktopQrStep m_step = DesktopQrStep::generate;
    DesktopQrStepCause m_cause = DesktopQrStepCause::unknown;
    qint64 m_serviceCode = 0;
};

// The device key was no longer valid; reverified tells whether it could be renewed.
class DesktopQrKeyRecoveryException : public DesktopQrLoginException {
public:
    explicit DesktopQrKeyRecoveryException(bool reverified)
        : DesktopQrLoginException(
            reverified ? DesktopQrProblem::keyReverified : DesktopQrProblem::keyRecoveryFailed, QString(), QStringLiteral("desktop_qr_key"))
        , m_reverified(reverified)
    {
    }
    bool reverified() const noexcept { return m_reverified; }

private:
    bool m_reverified;
};

// The device, the airport, its configuration or the login generation moved on.
class DesktopQrBindingChangedException : public DesktopQrLoginException {
public:
    DesktopQrBindingChangedException()
        : DesktopQrLoginException(DesktopQrProblem::bindingChanged, QString(), QStringLiteral("desktop_qr_binding"))
    {
    }
};
