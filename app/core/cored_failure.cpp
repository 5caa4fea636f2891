#include "app/core/cored_failure.h"

CoredFailure::CoredFailure(Kind kind, std::optional<int> status, QString detail)
    : AppError(codeOf(kind), describe(kind, status, detail))
    , m_kind(kind)
    , m_status(status)
    , m_detail(std::move(detail))
{
}

CoredFailure CoredFailure::httpError(std::optional<int> status, const QString& message)
{
    return CoredFailure(Kind::httpError, status, message);
}

CoredFailure CoredFailure::daemonNotRunning(const QString& message)
{
    return CoredFailure(Kind::daemonNotRunning, std::nullopt, message);
}

CoredFailure CoredFailure::capabilityMissing()
{
    return CoredFailure(Kind::capabilityMissing, std::nullopt, QString());
}

QString CoredFailure::codeOf(Kind kind)
{
    switch (kind) {
    case Kind::httpError:
        return QStringLiteral("cored_http_error");
    case Kind::daemonNotRunning:
        return QStringLiteral("cored_daemon_not_running");
    case Kind::capabilityMissing:
        break;
    }
    return QStringLiteral("cored_capability_missing");
}

QString CoredFailure::describe(Kind kind, std::optional<int> status, const QString& detail)
{
    switch (kind) {
    case Kind::httpError:
        return QStringLiteral("cored HTTP error")
            + (status ? QStringLiteral(" [") + QString::number(*status) + QLatin1Char(']') : QString()) + QStringLiteral(": ") + detail;
    case Kind::daemonNotRunning:
        return QStringLiteral("cored daemon not running: ") + detail;
    case Kind::capabilityMissing:
        break;
    }
    return QStringLiteral("embedded cored capability missing");
}

QString CoredFailure::description() const
{
    return describe(m_kind, m_status, m_detail);
}

QString CoredFailure::toString() const
{
    return QStringLiteral("CoredFailure(") + description() + QLatin1Char(')');
}
