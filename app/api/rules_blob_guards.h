#pragma once

// The guards of the generation-3 rule blob requests (GET "/api/v3/client/rules/..."): the
// origin they go to, the scope they must still be in, and their 30 s budget.

#include "app/runtime/app_error.h"
#include "app/runtime/clock.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

// A downloaded rule blob: its bytes, the digest of "x-twrb-sha256" (trimmed, lower-cased) and
// the entity tag of "etag" (trimmed).
struct RulesBlobResponse {
    QByteArray body;
    std::optional<QString> sha256;
    std::optional<QString> etag;
};

// An HTTP-level failure of a rule blob request.
class RulesBlobHttpError : public AppError {
public:
    explicit RulesBlobHttpError(const QString& message)
        : AppError(QStringLiteral("rules_blob_http"), message)
    {
    }
};

// A rule blob download answered 304: the caller keeps its cached copy.
class RulesBlobNotModified : public RulesBlobHttpError {
public:
    RulesBlobNotModified()
        : RulesBlobHttpError(QStringLiteral("304 not modified — caller should reuse cache"))
    {
    }
};

namespace RulesBlobGuards {

inline constexpr char segmentPattern[] = "^[A-Za-z0-9._~-]+$";
inline constexpr Duration budget = std::chrono::seconds(30);

// The trusted origin with its path replaced by the segments ("api", "v3", "client", "rules",
// then the blob's own), each encoded as a path segment. Throws RulesBlobHttpError
// "V3 blob origin unavailable" when the origin is missing or not a plain https origin.
QUrl blobUrl(const std::optional<QString>& trustedOrigin, const QStringList& segments);

struct Scope {
    QString tenant;
    qint64 bootstrapGeneration = 0;
    QString deviceId;
    qint64 sessionGeneration = 0;
    QString keyId;
    QString sessionToken;
};
// Throws RulesBlobHttpError "V3 blob request scope superseded" unless the current tenant (trimmed),
// bootstrap and session generations are the request's and its device, key and token are set.
void checkScope(const Scope& request, const QString& currentTenant, qint64 currentBootstrapGeneration, qint64 currentSessionGeneration);

// Time left of the request's budget; the time-out error "V3 rule blob request deadline
// exceeded" when none is left.
Duration remaining(Duration startedAt);

} // namespace RulesBlobGuards
