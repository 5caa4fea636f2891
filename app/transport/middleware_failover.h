#pragma once

// The posting step of an encrypted request: sends one sealed body to the request's candidate
// base URLs in turn, sealing it anew for every attempt, decides after each attempt whether the
// answer is final or the next candidate may be tried, reports each outcome to the middleware
// manager, and leaves a summary of a failed run in LastMiddlewareFailure.
//
// Main thread; runs of concurrent requests are independent.

#include "app/runtime/clock.h"
#include "app/runtime/json.h"
#include "app/transport/tether_response.h"

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>

#include <exception>
#include <functional>

class MiddlewareHealth;

struct MiddlewareResponse {
    QString baseUrl;
    TetherResponse response;
    qint64 affinityGeneration = 0;
};

class MiddlewareFailover {
public:
    static constexpr Duration attemptTimeout = std::chrono::seconds(20);

    using StatusPredicate = std::function<bool(int status, const QString& body)>;
    using Post = std::function<QCoro::Task<TetherResponse>(QString url, Json body, HttpHeaders headers, Duration timeout)>;

    struct Dependencies {
        Post post; // TetherClient::postJson
        MiddlewareHealth* middleware = nullptr;
        // Raises RequestScopeChanged when the tenant or the session changed.
        std::function<void(const QString& tenant, qint64 sessionGeneration)> ensureScope;
        // The candidate base URLs of a run, computed once at its start.
        std::function<QStringList()> baseUrls;
    };

    struct Run {
        bool allowRetry = false;
        QString apiPath;
        std::function<Json()> buildBody; // a freshly sealed envelope
        HttpHeaders headers;
        qint64 affinityGeneration = 0;
        StatusPredicate statusPredicate;
        qint64 sessionGeneration = 0;
        QString tenantId;
        QString label;
    };

    explicit MiddlewareFailover(Dependencies deps);

    QCoro::Task<MiddlewareResponse> run(Run run);

    static bool isRetryableStatus(const QString& body, const StatusPredicate& predicate, int status);
    // By the error's type (networkFailureOf): a time-out, socket, name-lookup or TLS failure.
    static bool isRetryableTransportError(const std::exception_ptr& error);
    static bool isHostLookupFailure(const std::exception_ptr& error);
    // The lower-cased host, or "<unparseable-url>"; only hosts reach the log lines.
    static QString safeUrlHost(const QString& url);

private:
    Dependencies m_deps;
};
