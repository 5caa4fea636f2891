#pragma once

// The outcomes of the generation-3 public bootstrap: why one fetch failed
// (ClientBootstrapErrorKind, raised as ClientBootstrapException with a detail) and what a load
// of the service configuration reports (ClientBootstrapFailure).

#include "app/runtime/app_error.h"

#include <optional>
#include <string>

enum class ClientBootstrapErrorKind {
    noTrustedOrigin,
    invalidScope,
    scopeMismatch,
    airportNotFound,
    airportInactive,
    requestRejected,
    redirectRefused,
    responseTooLarge,
    malformedBody,
    schemaInvalid,
    timeout,
    unavailable,
    transport,
};

// The member name ("timeout").
QString clientBootstrapErrorKindName(ClientBootstrapErrorKind kind);
// Whether a failure of this kind ends the walk over the bootstrap origins.
bool clientBootstrapErrorKindStops(ClientBootstrapErrorKind kind);

class ClientBootstrapException : public AppError {
public:
    explicit ClientBootstrapException(ClientBootstrapErrorKind kind, std::optional<QString> detail = std::nullopt)
        : AppError(QStringLiteral("client_bootstrap"), textFor(kind, detail))
        , m_kind(kind)
        , m_detail(std::move(detail))
        , m_text(message().toStdString())
    {
    }

    ClientBootstrapErrorKind kind() const noexcept { return m_kind; }
    const std::optional<QString>& detail() const noexcept { return m_detail; }
    const char* what() const noexcept override { return m_text.c_str(); }

    static QString textFor(ClientBootstrapErrorKind kind, const std::optional<QString>& detail)
    {
        const QString name = clientBootstrapErrorKindName(kind);
        return detail ? QStringLiteral("ClientBootstrapException(%1: %2)").arg(name, *detail)
                      : QStringLiteral("ClientBootstrapException(%1)").arg(name);
    }

private:
    ClientBootstrapErrorKind m_kind;
    std::optional<QString> m_detail;
    std::string m_text;
};

enum class ClientBootstrapFailure {
    fetchFailed,
    invalidAirportId,
    airportDisabled,
    networkError,
    transportModeInvalid,
};

// "ClientBootstrapFailure.<member>" and the member name alone.
QString clientBootstrapFailureText(ClientBootstrapFailure failure);
QString clientBootstrapFailureName(ClientBootstrapFailure failure);

// The bootstrap cannot run in the build's transport mode.
class AirportBootstrapUnsupportedException : public AppError {
public:
    AirportBootstrapUnsupportedException(ClientBootstrapFailure failure, const QString& detail)
        : AppError(QStringLiteral("airport_bootstrap_unsupported"), QStringLiteral("AirportBootstrapUnsupportedException(%1)").arg(detail))
        , m_failure(failure)
        , m_detail(detail)
        , m_text(message().toStdString())
    {
    }
    ClientBootstrapFailure failure() const noexcept { return m_failure; }
    const QString& detail() const noexcept { return m_detail; }
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    ClientBootstrapFailure m_failure;
    QString m_detail;
    std::string m_text;
};
