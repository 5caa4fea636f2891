#include "app/system_net/system_proxy_restore_stage.h"

QCoro::Task<bool> runSystemProxyRestoreStage(SystemRoute& route, SystemProxyRestoreStageHooks hooks)
{
    if (hooks.mark)
        hooks.mark(QStringLiteral("system_route.stale_sweep.start"));
    bool restored = false;
    bool failed = false;
    try {
        restored = co_await route.sweepStaleProxy();
    } catch (const std::exception&) {
        failed = true;
    }
    if (failed) {
        if (hooks.reportIssue)
            hooks.reportIssue(
                QStringLiteral("System route stale proxy sweep failed"), QStringLiteral("startup_system_route_stale_sweep_failure"));
        co_return false;
    }
    if (hooks.mark)
        hooks.mark(restored ? QStringLiteral("system_route.stale_sweep.restored") : QStringLiteral("system_route.stale_sweep.clean"));
    co_return restored;
}
