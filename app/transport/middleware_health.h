#pragma once

// Where the encrypted request path reports how each middleware base URL answered, and where
// it reads the affinity generation a request carries. The API client's MiddlewareManager is
// one.
//
// Threads: main thread.

#include <QString>

class MiddlewareHealth {
public:
    virtual ~MiddlewareHealth() = default;

    // A reply that passed every check: the session may stay on this node.
    virtual void recordSuccess(
        const QString& url, qint64 sessionGeneration, const QString& tenant, bool hasSession, bool isAuthentication, qint64 seenGeneration)
        = 0;
    virtual void recordSuccessIfOwner(const QString& url, const QString& tenant) = 0;
    // The affinity generation the request should carry from now on.
    virtual qint64 recordFailure(const QString& url, qint64 sessionGeneration, const QString& tenant, qint64 seenGeneration) = 0;
    // Adopts the tenant (clearing an affinity of another tenant) and returns the generation.
    virtual qint64 affinityGeneration(const QString& tenant) = 0;
};
