#include "app/startup/early_data_stages.h"

#include "app/diagnostics/secure_logger.h"
#include "app/routing/routing_process_services.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/storage/prefs_recovery.h"
#include "app/storage/settings_service.h"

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
    // Connects and the rule pages reach the routing rules through their process services.
    RoutingProcessServices::ensureInstalled();
}

} // namespace

Future<void> runEarlyDataStages()
{
    static Future<void> once = toFuture(stages());
    return once;
}
