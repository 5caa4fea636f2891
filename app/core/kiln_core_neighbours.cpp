#include "app/core/kiln_core_neighbours.h"

#include "app/api/query_operations.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/log/breadcrumbs.h"
#include "app/log/secure_logger.h"
#include "app/platform/process_memory.h"
#include "app/routing/routing_core_port.h"
#include "app/runtime/spawn.h"
#include "app/storage/settings_service.h"
#include "app/system_net/desktop_network_port.h"
#include "app/telemetry/crash_report_service.h"
#include "app/telemetry/event_report_service.h"
#include "app/telemetry/flow_observability_uploader.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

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

// No entry pool or lanes yet: no lane plan, nothing to report or configure.
class NoEgressServices final : public CoreEgressPort {
public:
    void resetLaneSession() override { }
    void clearLaneSplit() override { }
    std::optional<Json> activeLanePlan() const override { return std::nullopt; }
    void recordLaneEvent(const QString&, const std::optional<QString>&) override { }
    Future<bool> entryQualityReport() override { return Future<bool>::ready(true); }
    Future<void> configureAccountScope(const AccountScope&) override { return Future<void>::ready(); }
};

// Crash records go to the crash report service, operational errors and flow records to the
// event report service and the flow uploader.
class ProcessDiagnostics final : public CoreDiagnosticsPort {
public:
    void recordCrash(const QString& type, const QString& message, const QString& stack, const Json& extra) override
    {
        spawn(recordThenUpload(type, message, stack, extra), QStringLiteral("core crash record"));
    }
    Future<QString> nativeCrashDir() override { return CrashReportService::instance().nativeCrashDir(); }
    Future<bool> reportOperationalError(
        const QString& context, const QString& errorType, const QString& message, const Json& details, const QString& source) override
    {
        return EventReportService::instance().reportError(
            context, errorType, message, labelledTraceId(context), std::nullopt, source, details);
    }
    void bindFlowUploader(PendingFlows pending, AcknowledgeFlows acknowledge, const QString& coreVersion) override
    {
        spawn(FlowObservabilityUploader::instance().attach(std::move(acknowledge), std::move(pending), coreVersion),
            QStringLiteral("flow uploader attach"));
    }
    void requestFlowUploadPass() override { spawn(FlowObservabilityUploader::instance().upload(), QStringLiteral("flow upload")); }
    void setRuntimeModeSnapshotProvider(std::function<Json()> provider) override
    {
        CrashReportService::instance().setContextProvider(std::move(provider));
    }

private:
    // The core service records whatever the setting says; only the upload after an
    // unexpected stop follows it.
    static QCoro::Task<void> recordThenUpload(QString type, QString message, QString stack, Json extra)
    {
        CrashReportService& crashes = CrashReportService::instance();
        co_await crashes.recordCrash(type, message, stack, std::nullopt, extra);
        if (type == QLatin1String("core_unexpected_stop") && SettingsService::instance().crashReport())
            co_await crashes.uploadPending();
    }
};

// No session services yet: signed out, default tenant, no device identifier.
class SignedOutSession final : public CoreSessionPort {
public:
    qint64 sessionGeneration() const override { return 0; }
    QString airportId() const override { return QStringLiteral("AIRPORT_3B71E9D04A62"); }
    QString deviceId() const override { return {}; }
    std::optional<QString> accountHash() const override { return std::nullopt; }
    SubscriptionSlot subscriptionSlot() const override { return {}; }
    Json controlPlaneFingerprintValues() const override { return Json::array({ 0, nullptr, 0, nullptr, "", 0 }); }
};

} // namespace

KilnCorePaths KilnCorePaths::forProcess()
{
    return { QCoreApplication::applicationDirPath(), QStandardPaths::writableLocation(QStandardPaths::AppDataLocation), QDir::currentPath(),
        QDir::tempPath() };
}

KilnCoreNeighbours KilnCoreNeighbours::unbuilt()
{
    KilnCoreNeighbours n;
    n.bindings = &KilnFfiBindings::instance();
    n.settings = &SettingsService::instance();
    n.secureLogger = &SecureLogger::instance();
    n.memory = &ProcessMemory::system();
    n.paths = KilnCorePaths::forProcess();
    n.connection = std::make_shared<NoConnectionServices>();
    n.network = DesktopNetworkPort::forProcess();
    n.egress = std::make_shared<NoEgressServices>();
    n.routing = RoutingCorePort::forProcess();
    n.diagnostics = std::make_shared<ProcessDiagnostics>();
    n.session = std::make_shared<SignedOutSession>();
    return n;
}
