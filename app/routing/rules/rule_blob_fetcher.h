#pragma once

// Downloads rule content that the service publishes as TWRB blobs: the tenant's routing-rules
// pack and each rule set's content. The request is pinned to the current tenant, device, key
// and session, capped in size while it streams, and its body is accepted only when its
// SHA-256 equals the digest announced beforehand.
//
// Threads: main thread; the request runs on the event loop, interleaving at its waits.

#include "app/api/rules_blob_guards.h"
#include "app/routing/rules/rule_blob_access.h"
#include "app/runtime/clock.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>

#include <optional>

// A refused or failed request throws RulesBlobHttpError with one of the fetcher's own texts;
// a 304 answer RulesBlobNotModified.
class RuleBlobFetcher {
public:
    static constexpr qint64 packCap = 4194304;
    static constexpr qint64 subscriptionCap = 10485760;
    static constexpr Duration budget = std::chrono::seconds(30);
    static constexpr Duration connectTimeout = std::chrono::seconds(15);

    // Downloads go through the transport's front door with the limits above.
    explicit RuleBlobFetcher(RuleBlobAccess& access, Clock& clock = Clock::instance());

    // The routing-rules pack: ".../rules/routing/<airport>/<version>.<digest[:16]>.twrb", 4 MiB.
    QCoro::Task<RulesBlobResponse> fetchPackBlob(QString airportId, std::optional<QString> etag, QString digest, QString version);
    // A rule set's content: ".../rules/subscription/<digest>.twrb", 10 MiB, no entity tag.
    QCoro::Task<RulesBlobResponse> fetchSubscriptionBlob(QString airportId, QString digest);
    // The one download routine under both.
    QCoro::Task<RulesBlobResponse> fetchRuleBlob(
        QUrl url, QString airportId, std::optional<QString> etag, QString expectedDigest, qint64 cap, qint64 ceiling = packCap);

private:
    RuleBlobAccess& m_access;
    Clock& m_clock;
};
