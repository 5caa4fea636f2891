/*
 * Builds blob URLs from a test origin and hands out scopes copied from the public fields. A test
 * makes a captured scope stale by changing a generation field between captureScope() and
 * checkScope(); both count their calls.
 */
#pragma once

// The blob origin and request scope as tests set them; stale() makes the scope check fail,
// as a tenant or session change during a download does.

#include "app/routing/rules/rule_blob_access.h"
#include "app/routing/rules/rule_blob_fetcher.h"

class FakeRuleBlobAccess : public RuleBlobAccess {
public:
    QUrl blobUrl(const QStringList& segments) const override
    {
        if (origin.isEmpty())
            throw RulesBlobHttpError(QStringLiteral("V3 blob origin unavailable"));
        QString path;
        // Each segment is encoded by itself, so a slash inside one becomes %2F and cannot split
        // the path: "a/b" gives "/a%2Fb".
        for (const QString& s : segments)
            path += QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(s));
        return QUrl(origin + path);
    }
    QCoro::Task<RuleBlobScope> captureScope(QString airportId) override
    {
        ++captures;
        co_return RuleBlobScope { airportId, bootstrapGeneration, sessionGeneration, deviceId, keyId, token };
    }
    void checkScope(const RuleBlobScope& scope) const override
    {
        ++checks;
        // Only the two generations are compared with the current fields. Device, key and token
        // just have to be non-empty in the scope, so changing them after capture does not
        // supersede it.
        if (scope.bootstrapGeneration != bootstrapGeneration || scope.sessionGeneration != sessionGeneration || scope.deviceId.isEmpty()
            || scope.keyId.isEmpty() || scope.token.isEmpty())
            throw RulesBlobHttpError(QStringLiteral("V3 blob request scope superseded"));
    }

    QString origin;
    qint64 bootstrapGeneration = 1;
    qint64 sessionGeneration = 1;
    QString deviceId = QStringLiteral("device-1");
    QString keyId = QStringLiteral("key-1");
    QString token = QStringLiteral("session-token");
    int captures = 0;
    mutable int checks = 0;
};
