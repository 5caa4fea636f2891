#include "app/api/rules_blob_guards.h"

QUrl RulesBlobGuards::blobUrl(const std::optional<QString>& trustedOrigin, const QStringList& segments)
{
    const QUrl origin = trustedOrigin ? QUrl(*trustedOrigin, QUrl::StrictMode) : QUrl();
    const QString path = origin.path();
    if (!origin.isValid() || origin.scheme().toLower() != QLatin1String("https") || origin.host().isEmpty()
        || (!path.isEmpty() && path != QLatin1String("/")) || origin.hasQuery() || origin.hasFragment() || !origin.userInfo().isEmpty())
        throw RulesBlobHttpError(QStringLiteral("V3 blob origin unavailable"));
    QString encoded;
    for (const QString& segment : segments)
        encoded += QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(segment));
    QUrl url = origin;
    url.setPath(encoded, QUrl::StrictMode);
    return url;
}

void RulesBlobGuards::checkScope(
    const Scope& request, const QString& currentTenant, qint64 currentBootstrapGeneration, qint64 currentSessionGeneration)
{
    if (currentTenant.trimmed() != request.tenant || currentBootstrapGeneration != request.bootstrapGeneration
        || currentSessionGeneration != request.sessionGeneration || request.deviceId.isEmpty() || request.keyId.isEmpty()
        || request.sessionToken.isEmpty())
        throw RulesBlobHttpError(QStringLiteral("V3 blob request scope superseded"));
}

Duration RulesBlobGuards::remaining(Duration startedAt)
{
    const Duration left = budget - (Clock::instance().monotonicNow() - startedAt);
    if (left <= Duration(0))
        throw TimeoutError(QStringLiteral("V3 rule blob request deadline exceeded"));
    return left;
}
