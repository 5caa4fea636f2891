#include "app/startup/early_data_stages.h"

#include "app/diagnostics/event_report_service.h"
#include "app/diagnostics/secure_logger.h"
#include "app/routing/routing_process_services.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/storage/prefs_recovery.h"
#include "app/storage/secure/secure_storage_service.h"
#include "app/storage/secure/storage_diagnostics.h"
#include "app/storage/settings_service.h"
#include "app/system_net/system_proxy_restore_stage.h"

namespace {

// Readiness (with the one-time migration) goes on in the background; the stage waits only
// for the key state.
void watchReadiness(SecureStorageService& storage)
{
    Future<void> ready = storage.ready();
    ready.onReady([ready, &storage] {
        if (ready.hasError())
            appLog(QStringLiteral("[Startup] secure storage readiness failed: ") + describeException(ready.error()));
        else
            appLog(QStringLiteral("[Startup] secure storage ready: ") + storage.core().diagnostics().summaryLine());
    });
}

} // namespace

QCoro::Task<void> secureStorageStage(SecureStorageService& storage)
{
    try {
        co_await storage.initializeKeyState();
        appLog(QStringLiteral("[Startup] secure storage key state: ") + storage.core().diagnostics().summaryLine());
    } catch (...) {
        appLog(QStringLiteral("[Startup] secure storage init failed: ") + describeException(std::current_exception()));
    }
    watchReadiness(storage);
}

namespace {

QCoro::Task<void> stages()
{
    try {
        co_await PrefsRecovery::instance().run();
    } catch (...) {
        appLog(QStringLiteral("[Startup] preferences recovery failed: ") + describeException(std::current_exception()));
    }
    try {
        co_await SettingsService::instance().load();
    } catch (...) {
        appLog(QStringLiteral("[Startup] settings failed to load: ") + describeException(std::current_exception()));
    }
    co_await secureStorageStage(SecureStorageService::instance());
    // Until the start-up tracer exists, its marks and issues go to the log.
    SystemProxyRestoreStageHooks hooks;
    hooks.mark = [](const QString& mark) { appLog(QStringLiteral("[Startup] ") + mark); };
    hooks.reportIssue = [](const QString& message, const QString& code) {
        appLog(QStringLiteral("[Startup] issue ") + code + QStringLiteral(": ") + message);
    };
    SystemRoute& route = SystemRoute::instance();
    co_await runSystemProxyRestoreStage(route, std::move(hooks));
    // Connects and the rule pages reach the routing rules through their process services.
    RoutingProcessServices::ensureInstalled();
    // Telemetry: the flush timer, then a first replay of the operational outbox.
    EventReportService::instance().start();
}

} // namespace

Future<void> runEarlyDataStages()
{
    static Future<void> once = toFuture(stages());
    return once;
}
