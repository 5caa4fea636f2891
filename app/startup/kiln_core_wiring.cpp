#include "app/startup/kiln_core_wiring.h"

#include "app/api/airport_service.h"
#include "app/api/device_id_access.h"
#include "app/connection/lane_services.h"
#include "app/core/kiln_core_service.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/egress/entry_lanes_registry.h"
#include "app/egress/lanes/lane_controller.h"
#include "app/egress/transactional/transactional_egress.h"
#include "app/log/secure_logger.h"
#include "app/platform/process_memory.h"
#include "app/routing/routing_core_port.h"
#include "app/startup/mirel_entry_quality_wiring.h"
#include "app/storage/account_id.h"
#include "app/storage/session_cache.h"
#include "app/storage/settings_service.h"
#include "app/system_net/desktop_network_port.h"
#include "app/telemetry/core_diagnostics_reports.h"

namespace {

// No connection services yet: nothing connects, so there is no probe, recovery or
// disconnect to run.
class NoConnectionServices final : public CoreConnectionPort {
public:
    void probeLiveness() override { }
    void recoverFromCoreFailure(const QString&, const std::optional<QString>&, bool) override { }
    Future<void> disconnectByUser() override { return Future<void>::ready(); }
    void recordConnectionError(const QString&, const QString&) override { }
};

// The process's egress side: the lanes answer for the session's lane state, the multi-path
// quality feature is the process's own, and the transactional egress configures the core's
// scope.
class ProcessEgressServices final : public CoreEgressPort {
public:
    void resetLaneSession() override { LaneServices::controller().resetSession(); }
    void clearLaneSplit() override { LaneServices::controller().clearSplit(); }
    std::optional<Json> activeLanePlan() const override { return LaneServices::controller().activeLanePlanSummary(); }
    void recordLaneEvent(const QString& code, const std::optional<QString>& pool) override { EntryLanes::instance().record(code, pool); }
    void subscribeMirel() override { processMirelEntryQuality().subscribeMirel(); }
    Future<bool> reportMirelEntryQuality() override { return processMirelEntryQuality().reportMirelEntryQuality(); }
    Future<void> configureAccountScope(const AccountScope& scope) override { return TransactionalEgress::instance().configure(scope); }
};

// The session's generation, tenant, device and account hash, which fence the egress scope;
// no subscription texts or control-plane endpoints yet.
class ProcessSession final : public CoreSessionPort {
public:
    qint64 sessionGeneration() const override { return SessionCache::instance().generation(); }
    QString airportId() const override
    {
        const QString airport = AirportService::instance().airportId().trimmed();
        return airport.isEmpty() ? QStringLiteral("AIRPORT_3B71E9D04A62") : airport;
    }
    QString deviceId() const override { return DeviceIdAccess::production().deviceId().value_or(QString()).trimmed(); }
    // Of a user record fresh within the cache's 300 s, else of the durable account owner, as
    // the bundle runtime's scope is keyed.
    std::optional<QString> accountHash() const override
    {
        SessionCache& sessions = SessionCache::instance();
        if (const std::shared_ptr<const Json> user = sessions.userInfo())
            if (std::optional<QString> hash = authAccountHashOf(*user))
                return hash;
        const std::optional<QString> owner = sessions.userId();
        if (!owner || owner->trimmed().isEmpty())
            return std::nullopt;
        return authAccountHash(*owner);
    }
    SubscriptionSlot subscriptionSlot() const override { return {}; }
    Json controlPlaneFingerprintValues() const override { return Json::array({ 0, nullptr, 0, nullptr, "", 0 }); }
};

// The core service is created on first use, by whichever caller comes first (tests that
// never run the entry included), so the process's neighbours are handed to it as soon as the
// logic library is loaded.
[[maybe_unused]] const bool kInstalled = (KilnCoreService::setProcessNeighbours(&processKilnCoreNeighbours), true);

} // namespace

KilnCoreNeighbours processKilnCoreNeighbours()
{
    KilnCoreNeighbours n;
    n.bindings = &KilnFfiBindings::instance();
    n.settings = &SettingsService::instance();
    n.secureLogger = &SecureLogger::instance();
    n.memory = &ProcessMemory::system();
    n.paths = KilnCorePaths::forProcess();
    n.connection = std::make_shared<NoConnectionServices>();
    n.network = DesktopNetworkPort::forProcess();
    n.egress = std::make_shared<ProcessEgressServices>();
    n.routing = RoutingCorePort::forProcess();
    n.diagnostics = std::make_shared<CoreDiagnosticsReports>();
    n.session = std::make_shared<ProcessSession>();
    return n;
}
