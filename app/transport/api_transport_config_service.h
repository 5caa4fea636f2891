#pragma once

// Keeps the signed transport document "api-transport@1" of the built-in tenant and carries API
// requests through the native core over the REALITY entries it lists. The service starts from
// the document built into the client, adopts a newer signed copy from secure storage, and
// refreshes it from the service every 6 hours; every document is verified through the core
// before it is parsed and installed. sendViaCore decides per request whether the core path
// applies and answers the response, or nothing when the caller is to go on over HTTPS.
//
// Main thread; native calls run on workers. changed() is emitted synchronously when a
// document with a different payload is installed.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"
#include "app/transport/api_transport_config.h"
#include "app/transport/core_api_transport.h"
#include "app/transport/http_request_client.h"
#include "app/transport/tether_client.h"

#include <qcoro/qcorotask.h>

#include <QMap>
#include <QObject>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class TransportSecureStore;

class ApiTransportConfigService : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 maxDocumentBytes = 100000;
    static constexpr qint64 maxResponseBytes = 16777216;
    static constexpr Duration refreshInterval = std::chrono::hours(6);
    static constexpr Duration fetchTimeout = std::chrono::seconds(8);

    struct Dependencies {
        QString tenant;
        QByteArray builtInDocument; // base64 of {"public_key", "document"}
        TransportSecureStore* storage = nullptr;
        // coreTransportRequest: the core result, or none when the core is not available.
        std::function<QCoro::Task<std::optional<CoreTransportResult>>(Json request, QByteArray body)> coreRequest;
        // coreTransportVerify.
        std::function<QCoro::Task<bool>(QByteArray key, QString payload, QByteArray signature)> coreVerify;
        std::function<QCoro::Task<QStringList>(QString host)> resolve;
        std::function<void(const QString& host)> forgetHost;
        // The runtime's HTTP client for the direct fetch.
        std::function<std::shared_ptr<HttpRequestClient>()> directClient;
        // Uniform in [0, 1), for the refresh back-off.
        std::function<double()> random;
    };

    struct SendRequest {
        QUrl url;
        QString method = QStringLiteral("GET");
        bool allowRefresh = true;
        Duration overallTimeout = std::chrono::seconds(20);
        std::optional<Duration> entryBudget;
        std::function<bool()> cancelled;
        std::optional<ApiTransportConfig> config;
        QByteArray body;
        HttpHeaders headers;
    };

    struct DirectResponse {
        int status = 0;
        QByteArray body;
        QMap<QString, QString> headers;
    };

    // The built-in tenant's service over the process's secure storage and core (wired in app/api/).
    static ApiTransportConfigService& instance();
    explicit ApiTransportConfigService(Dependencies deps);

    // Tries the built-in and the cached document once; every caller shares the outcome.
    Future<void> ensureLoaded();
    QCoro::Task<bool> verifyAndInstall(Json signedDocument, bool persist);
    // Fetches the document when due; never fails.
    QCoro::Task<void> refresh();
    QCoro::Task<DirectResponse> fetchDirect(QString url);

    // The response through the core, or none to go on over HTTPS. Raises
    // ApiRealityRequestUncertain and ApiTransportUnavailableException.
    QCoro::Task<std::optional<CoreTransportResponse>> sendViaCore(SendRequest request);
    void fallbackGuard(const QUrl& url, const std::optional<ApiTransportConfig>& config, const HttpHeaders& headers) const;
    void entryFailed(const Json& entry);

    // The hook TetherClient offers every request to.
    TetherClient::CoreTransport tetherHook();

    const std::optional<ApiTransportConfig>& currentConfig() const { return m_current; }
    qint64 currentRevision() const { return m_currentRevision; }
    const QStringList& fallbackOrigins() const { return m_fallbackOrigins; }
    int changeCounter() const { return m_changeCounter; }
    int failureCount() const { return m_failureCount; }
    // Monotonic time of the next due refresh, none before the first.
    std::optional<Duration> nextRefreshAt() const { return m_nextRefreshAt; }
    QString storageName() const { return QStringLiteral("api_transport_") + m_deps.tenant; }
    QString documentPath() const;

    // The share of the entry budget for the next entry: a reserve of up to 200 ms, an equal
    // share of the rest per remaining entry, at least 2.2 s when the whole budget allows it,
    // at most 5 s.
    static Duration entryShare(Duration budgetLeft, int entriesLeft, Duration entryBudget);

signals:
    void changed(int changeCounter);

private:
    QCoro::Task<void> load();
    QCoro::Task<bool> fetchFromOrigin(QString origin);
    bool coversRequest(const QUrl& url, const ApiTransportConfig& config, const std::optional<QString>& airportHeader) const;
    QStringList hintAddresses(const QString& host, const std::optional<ApiTransportConfig>& inUse) const;
    Duration now() const { return Clock::instance().monotonicNow(); }

    Dependencies m_deps;
    std::optional<QByteArray> m_verificationKey;
    std::optional<ApiTransportConfig> m_builtIn;
    std::optional<ApiTransportConfig> m_current;
    QString m_currentPayload;
    qint64 m_currentRevision = 0;
    std::optional<ApiTransportConfig> m_lastWithEntries;
    QStringList m_fallbackOrigins;
    QMap<QString, QString> m_lastGoodEntry; // tenant -> JSON text of the entry
    std::optional<Future<void>> m_loadResult;
    bool m_refreshing = false;
    std::optional<Duration> m_nextRefreshAt;
    int m_failureCount = 0;
    std::optional<Future<void>> m_refreshResult;
    int m_changeCounter = 0;
};
