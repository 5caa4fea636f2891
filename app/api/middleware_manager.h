#pragma once

// The known middleware base URLs of the current tenant, their health, the node preferred for
// the next request and the session affinity (after a sign-in through a node, that session
// stays on it while it is healthy). In this build's transport mode the only base URL of
// encrypted requests is the tenant's trusted origin, so the list holds what the failover
// reports about it; the TUN bypass and the core's control-plane fingerprint read it.
//
// Main thread. changed() is emitted synchronously when a node is added.

#include "app/api/middleware_node.h"
#include "app/runtime/clock.h"
#include "app/transport/middleware_health.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <optional>

class MiddlewareManager : public QObject, public MiddlewareHealth {
    Q_OBJECT
public:
    static constexpr int maxNodes = 16;
    static constexpr int unhealthyAfterFailures = 3;

    static MiddlewareManager& instance();
    // clock null: the process clock.
    explicit MiddlewareManager(Clock* clock = nullptr);

    QList<MiddlewareNode> nodes() const { return m_nodes; }
    std::optional<QString> currentUrl() const { return m_currentUrl; }
    std::optional<QString> affinityUrl() const { return m_affinityUrl; }
    std::optional<QString> ownerTenant() const { return m_ownerTenant; }
    qint64 ownerEpoch() const { return m_ownerEpoch; }
    int changeCounter() const { return m_changeCounter; }

    void addNode(const QString& url);
    void recordSuccess(const QString& url, qint64 sessionGeneration, const QString& tenant, bool hasSession, bool isAuthentication,
        qint64 seenGeneration) override;
    void recordSuccessIfOwner(const QString& url, const QString& tenant) override;
    // The affinity generation the request should carry from now on.
    qint64 recordFailure(const QString& url, qint64 sessionGeneration, const QString& tenant, qint64 seenGeneration) override;
    // Adopts the tenant (clearing an affinity of another tenant) and returns the generation.
    qint64 affinityGeneration(const QString& tenant) override;
    void clearAffinity();
    void selectBest(const std::optional<QString>& exclude = std::nullopt);

    // Trimmed, trailing "/" removed; none when that is not an http(s) URL with a host and
    // without user information, query or fragment.
    static std::optional<QString> normalizeUrl(const QString& url);

signals:
    void changed(int changeCounter);

private:
    void log(const QString& text) const;
    MiddlewareNode* find(const QString& url);
    MiddlewareNode* markSuccess(const QString& url);
    void advanceAffinityGeneration() { ++m_affinityGeneration; }
    bool ownerDiffers(const QString& tenant) const { return m_ownerTenant && *m_ownerTenant != tenant; }
    QDateTime now() const;

    Clock* m_clock;
    QList<MiddlewareNode> m_nodes;
    std::optional<QString> m_ownerTenant;
    qint64 m_ownerEpoch = 0;
    std::optional<QString> m_currentUrl;
    std::optional<QString> m_affinityUrl;
    std::optional<QString> m_affinityTenant;
    std::optional<qint64> m_affinitySession;
    qint64 m_affinityGeneration = 0;
    int m_changeCounter = 0;
};

// Publishes the "x-tarn-entry-pool-version" of an encrypted reply's headers (1 to 128
// characters after trimming) on EntryPoolVersionSignal when anyone listens.
void entryPoolVersionHeader(const QMap<QString, QString>& headers);
