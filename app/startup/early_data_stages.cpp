#include "app/startup/early_data_stages.h"

#include "app/diagnostics/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/storage/prefs_recovery.h"
#include "app/storage/settings_service.h"
#include "app/system_net/system_proxy_restore_stage.h"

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
    // Until the start-up tracer exists, its marks and issues go to the log.
    SystemProxyRestoreStageHooks hooks;
    hooks.mark = [](const QString& mark) { appLog(QStringLiteral("[Startup] ") + mark); };
    hooks.reportIssue = [](const QString& message, const QString& code) {
        appLog(QStringLiteral("[Startup] issue ") + code + QStringLiteral(": ") + message);
    };
    SystemRoute& route = SystemRoute::instance();
    co_await runSystemProxyRestoreStage(route, std::move(hooks));
}

} // namespace

Future<void> runEarlyDataStages()
{
    static Future<void> once = toFuture(stages());
    return once;
}
