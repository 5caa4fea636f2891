#include "app/core/core_startup.h"

#include "app/core/core_host.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"

namespace {

QCoro::Task<void> startTask(CoreHost& host, KilnFfiBindings& bindings)
{
    try {
        co_await host.resolveMode();
    } catch (...) {
        consolePrint(QStringLiteral("[Startup] core host mode failed: ") + describeException(std::current_exception()));
    }
    try {
        co_await bindings.initialize(); // the outcome is logged by the bindings; a later use retries a failed load
    } catch (...) {
        appLog(QStringLiteral("[ZynCore] Failed to load library: ") + describeException(std::current_exception()));
    }
}

} // namespace

Future<void> startCoreInterface(CoreHost& host, KilnFfiBindings& bindings)
{
    return toFuture(startTask(host, bindings));
}
