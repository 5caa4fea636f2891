#pragma once

// The airport's node list: answered from the session cache or the secure-storage snapshot
// while they are fresh, otherwise fetched (the source from the memory slot, the persisted
// preference or the account's "user.sub" reply; a raw source unpacked, a URL downloaded with
// If-None-Match and the panel cookie), parsed on a worker, cached and returned. Concurrent
// calls share one fetch; failures and rate limiting back off; network failures fall back to
// stale caches; and every wait is followed by a check that the fetch still belongs to the
// current session generation, airport and fetch epoch, so results of an overtaken fetch are
// never stored.
//
// The panel cookie is sent to, and a rotated one accepted from, the panel's own origin only.
//
// Log lines go to appLog with the prefix "[Sub] ". Main thread only; the parse runs on a
// worker that sees nothing but the text.

#include "app/nodes/node_fetch_state.h"
#include "app/nodes/server_node.h"
#include "app/nodes/snapshot_owner.h"
#include "app/nodes/subscription_download_result.h"
#include "app/nodes/subscription_sources.h"
#include "app/platform/preferences_store.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/transport/tether_response.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class SecureStorageAccess;
class SessionCache;

// A node list for a screen that must show something quickly: the cached list with whether its
// lifetime has passed, or, without a usable cached list, a fetched one (never expired).
struct FastLoadResult {
    QList<ServerNode> nodes;
    bool expired = false;
};

class NodeSubscriptionService {
public:
    static constexpr qsizetype kMaxSubscriptionLength = 20971520;
    static constexpr qsizetype kMaxMainThreadParseLength = 2097152;
    static constexpr char kSnapshotName[] = "subscription_nodes_snapshot";

    struct Dependencies {
        SessionCache* sessions = nullptr;
        SecureStorageAccess* storage = nullptr;
        Clock* clock = nullptr; // default: the process clock
        // currentAirportIdOrDefault: the airport service's id, else the built-in tenant, trimmed.
        std::function<QString()> airportId;
        // The build's transport mode ("legacy" reads the owner from the older secure names).
        QString transportMode;
        // QueryClientHolder.rawSubscriptionSource (forceRefresh): "tarn-v2-raw://" + content;
        // SubscriptionAccessException or ApiException.
        std::function<QCoro::Task<QString>(bool forceRefresh)> rawSubscriptionSource;
        // TetherClient.get.
        std::function<QCoro::Task<TetherResponse>(QString url, HttpHeaders headers)> httpGet;
        // ApiConfig's panel cookie ("auth_panel_cookie").
        std::function<QCoro::Task<std::optional<QString>>()> readPanelCookie;
        std::function<QCoro::Task<void>(std::optional<QString>)> writePanelCookie;
        // The panel's origin ("https://host:port"), the only one the cookie goes to; none: no cookie.
        std::function<std::optional<QString>()> panelOrigin;
        PreferencesSource preferences;
        // The application support directory (the legacy "subscription.txt").
        QString supportDir;
        // Uniform numbers in [0, 1) for the back-off jitter.
        std::function<double()> random;
        // The subscription worker; default: parseContentForWorker on runInWorker.
        std::function<Future<QList<ServerNode>>(QString text)> parseInWorker;
    };

    // The process's neighbours: session cache, secure storage, the query client's holder,
    // the own HTTP client, the API configuration and the preferences file.
    static NodeSubscriptionService& instance();
    explicit NodeSubscriptionService(Dependencies deps);
    ~NodeSubscriptionService();
    NodeSubscriptionService(const NodeSubscriptionService&) = delete;
    NodeSubscriptionService& operator=(const NodeSubscriptionService&) = delete;

    // --- fetch -----------------------------------------------------------------------------
    // The node list (possibly empty). Errors: SubscriptionAccessException,
    // SubscriptionFetchSuperseded, SessionCacheStale, ApiException, and AppError
    // "subscription_unavailable" with the texts of the temporary failures.
    Future<QList<ServerNode>> fetchNodes(bool forceRefresh = false);
    // The fresh caches (the snapshot when memory is empty), expired when the list they give has
    // outlived its lifetime; else an unforced fetchNodes. Fails as fetchNodes does.
    Future<FastLoadResult> fastLoad();
    void checkGeneration(int generation) const;
    void checkAirport(const QString& airportId) const;
    void checkFetchScope(qint64 epoch, int generation, const QString& airportId) const;
    // Over 20 Mi characters: empty. A failed worker falls back to the main thread up to 2 Mi.
    QCoro::Task<QList<ServerNode>> parseSubscriptionInWorker(QString text);
    QList<ServerNode> parseContent(const QString& text) const;

    // --- caches and snapshot -----------------------------------------------------------------
    // Never fails; none when nothing usable is cached.
    QCoro::Task<std::optional<QList<ServerNode>>> getCachedNodes(bool allowStale = false);
    QCoro::Task<std::optional<QList<ServerNode>>> loadSnapshot(QString airportId, bool allowStale, int generation);
    QCoro::Task<void> saveSnapshot(QString airportId, qint64 epoch, QString content, int generation, QList<ServerNode> nodes);
    QCoro::Task<SnapshotOwner> snapshotOwnerIdentity();
    Future<void> deleteSnapshotIfUnchanged(int generation, std::optional<QString> expected = std::nullopt);
    // Never fails.
    QCoro::Task<void> clearCache(bool keepVersion = false, bool clearSnapshot = false);
    void recordSubscriptionVersion(const std::optional<QString>& version);

    // --- source and download -------------------------------------------------------------------
    QCoro::Task<QString> resolveSubscriptionUrl(int generation, bool forceRefresh, qint64 epoch);
    QCoro::Task<void> persistSubscriptionUrl(QString url, QString airportId, int generation);
    QCoro::Task<void> clearPersistedSubscriptionUrl(int generation);
    static QString rawSourceContent(const QString& source);
    // Raises only SessionCacheStale; every other failure is the failure result.
    QCoro::Task<SubscriptionDownloadResult> downloadDirect(QString url, int generation, std::optional<QString> ifNoneMatch = std::nullopt);
    void cacheBodyInMemory(const QString& body, const std::optional<QString>& etag, qint64 epoch, const SubscriptionCacheKey& key);

    // --- state, for the neighbours and tests ---------------------------------------------------
    qint64 fetchEpoch() const { return m_fetchEpoch; }
    bool cachesEvicted() const { return m_cachesEvicted; }
    const std::optional<QString>& lastAirportId() const { return m_lastAirportId; }
    const std::optional<QString>& recordedVersion() const { return m_recordedVersion; }
    NodeFetchState& fetchState() { return m_fetchState; }

private:
    struct InFlight {
        Future<QList<ServerNode>> fetch;
        bool forced = false;
        qint64 epoch = 0;
        int generation = 0;
        QString airportId;
    };

    QCoro::Task<QList<ServerNode>> fetchNodesTask(bool forceRefresh);
    QCoro::Task<FastLoadResult> fastLoadTask();
    QCoro::Task<QList<ServerNode>> fetchSubscription(int generation, QString airportId, bool forceRefresh, qint64 epoch);
    QCoro::Task<QList<ServerNode>> fetchSteps(int generation, QString airportId, bool forceRefresh, qint64 epoch);
    QCoro::Task<QList<ServerNode>> forcedAfter(Future<QList<ServerNode>> running, qint64 epoch, int generation, QString airportId);
    QCoro::Task<QList<ServerNode>> staleOr(std::exception_ptr failure, qint64 epoch, int generation, QString airportId);
    QCoro::Task<std::shared_ptr<PreferencesStore>> preferences();
    QCoro::Task<void> writePersistedPair(int generation, QString url, QString airportId);
    QCoro::Task<void> storeRotatedCookie(const TetherResponse& reply, const std::optional<QString>& sent, int generation);
    bool sameOriginAsPanel(const QString& url) const;
    QString currentAirport() const;
    int currentGeneration() const;
    qint64 backoffSeconds(bool atLeastOne) const;
    void log(const QString& text) const;

    Dependencies m_deps;
    Clock* m_clock;
    std::shared_ptr<PreferencesStore> m_preferences;
    std::optional<QString> m_lastAirportId;
    qint64 m_fetchEpoch = 0;
    bool m_cachesEvicted = false;
    std::optional<std::pair<int, QString>> m_lastSnapshotLoadKey;
    std::optional<QString> m_recordedVersion;
    NodeFetchState m_fetchState;
    std::optional<InFlight> m_inFlight;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
