#pragma once

// The identity and configuration of the service operator the client works for (the tenant,
// "airport" in the service's vocabulary): the tenant identifier, the configuration record in
// force, the trusted origin that served it, and the state of the generation-3 public
// bootstrap that fetches it, with a cached copy in secure storage for a start without
// network. Every request path starts here: the encrypted request layer takes its only
// endpoint from the trusted origin.
//
// Main thread. configChanged() is emitted synchronously by applyConfig() for every
// configuration applied.

#include "app/api/airport_config.h"
#include "app/api/client_bootstrap_errors.h"
#include "app/api/v3_bootstrap_client.h"
#include "app/runtime/future.h"
#include "app/transport/single_flight.h"

#include <qcoro/qcorotask.h>

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

class DeviceIdAccess;
class SecureStorageAccess;
class WriteChain;

struct ClientBootstrapResult {
    bool ok = false;
    std::optional<ClientBootstrapFailure> failure;
};

class AirportService : public QObject {
    Q_OBJECT
public:
    static constexpr Duration coldStartRetryDelays[2] = { std::chrono::seconds(2), std::chrono::seconds(5) };

    struct Dependencies {
        QString airportId;
        // The build's transport mode as its wire text; none or an unknown text means none.
        QString transportMode;
        std::function<std::unique_ptr<V3BootstrapClient>()> newBootstrapClient;
        SecureStorageAccess* storage = nullptr;
        DeviceIdAccess* devices = nullptr;
        // resolveProviderApiSelection (contract, tenant, device).
        std::function<QCoro::Task<Json>(std::optional<Json> contract, QString tenant, QString device)> resolveSelection;
        // StartupTracer.mark (phase, detail).
        std::function<void(const QString& phase, const QString& detail)> traceMark;
    };

    static AirportService& instance();
    // Throws AirportBootstrapUnsupportedException (transportModeInvalid, "transport_mode")
    // without a known transport mode.
    explicit AirportService(Dependencies deps);
    ~AirportService() override;

    QString airportId() const { return m_deps.airportId; }

    // The security initializer's load: joins a load that runs; the next call starts anew.
    Future<ClientBootstrapResult> ensureLoaded();
    QCoro::Task<void> refresh();
    QCoro::Task<void> reloadConfig();
    QCoro::Task<ClientBootstrapResult> runV3Bootstrap(bool dropConfigOnFailure);
    void applyConfig(AirportConfig config);
    // Start-up calls it once the device manager holds the device identifier.
    QCoro::Task<void> reselectProviderApi(QString deviceId);

    const std::optional<AirportConfig>& config() const { return m_config; }
    bool loaded() const { return m_loaded; }
    QString panelType() const { return m_config ? m_config->panelType : QStringLiteral("sspanel"); }
    // The only base URL of encrypted requests: set while a configuration of this tenant is
    // loaded.
    std::optional<QString> trustedOrigin() const;
    qint64 bootstrapGeneration() const { return m_bootstrapGeneration; }
    std::optional<ClientBootstrapErrorKind> lastFailureKind() const { return m_lastFailureKind; }
    bool servedFromCache() const { return m_servedFromCache; }

signals:
    void configChanged(const AirportConfig& config);

private:
    struct Ticket {
        qint64 attempt = 0;
        QString tenant;
        qint64 generation = 0;
    };
    struct CachedBootstrap {
        AirportConfig config;
        QString origin;
    };

    bool isCurrent(const Ticket& ticket) const { return m_attemptCounter == ticket.attempt && airportId() == ticket.tenant; }
    QCoro::Task<ClientBootstrapResult> attempt(bool dropConfigOnFailure);
    ClientBootstrapResult failed(const Ticket& ticket, ClientBootstrapFailure failure, const std::optional<QString>& detail,
        std::optional<ClientBootstrapErrorKind> kind, bool dropConfigOnFailure);
    ClientBootstrapResult stale();
    QCoro::Task<AirportConfig> publishClientContract(AirportConfig config, QString origin, const V3BootstrapClient& client);
    QCoro::Task<void> queueCacheOperation(Ticket ticket, std::function<QCoro::Task<void>()> operation);
    QCoro::Task<void> cacheWrite(Ticket ticket, AirportConfig config, QString origin);
    QCoro::Task<void> cacheDelete(Ticket ticket);
    QCoro::Task<std::optional<CachedBootstrap>> cacheRead(Ticket ticket);
    static void log(const QString& text);

    Dependencies m_deps;
    std::optional<AirportConfig> m_config;
    qint64 m_configSerial = 0;
    bool m_loaded = false;
    std::optional<QString> m_trustedOrigin;
    qint64 m_bootstrapGeneration = 0;
    qint64 m_attemptCounter = 0;
    std::optional<ClientBootstrapErrorKind> m_lastFailureKind;
    bool m_servedFromCache = false;
    qint64 m_cacheOperationCounter = 0;
    std::unique_ptr<WriteChain> m_cacheQueue;
    SingleFlight<ClientBootstrapResult> m_loadGuard;
};
