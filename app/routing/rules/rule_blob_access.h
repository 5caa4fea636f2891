#pragma once

// What a rule-blob download takes from the account's neighbours: the generation-3 blob
// origin, and the request scope (tenant, configuration and session generations, device id,
// key id, session token) that pins the download to the current account.

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>
#include <QUrl>

struct RuleBlobScope {
    QString airportId;
    qint64 bootstrapGeneration = 0;
    qint64 sessionGeneration = 0;
    QString deviceId;
    QString keyId;
    QString token;
};

class RuleBlobAccess {
public:
    virtual ~RuleBlobAccess() = default;

    // The trusted https origin with its path replaced by the segments, each escaped as a path
    // segment; throws "V3 blob origin unavailable" without a usable origin.
    virtual QUrl blobUrl(const QStringList& segments) const = 0;
    // Takes the generations, "device_id" from secure storage, the key identifier (loading the
    // key first when none is held) and the session token, and checks them.
    virtual QCoro::Task<RuleBlobScope> captureScope(QString airportId) = 0;
    // Throws "V3 blob request scope superseded" unless the tenant and both generations are
    // still those of scope and the device id, key id and token are all non-empty.
    virtual void checkScope(const RuleBlobScope& scope) const = 0;
};
