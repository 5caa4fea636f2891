#include "app/connection/core_desktop_tun.h"

#include "app/connection/connection_lifecycle.h"
#include "app/core/kiln_core_service.h"
#include "app/nodes/latency/latency_test.h"
#include "app/system_net/tun/process_tun_bypass_sources.h"

CoreDesktopTun::CoreDesktopTun(KilnCoreService& core, ConnectionLifecycle& lifecycle, TunBypassSources& sources)
    : m_host(core, lifecycle)
    , m_bindings(core.bindings())
    , m_session(m_host, m_bindings, sources)
{
    // The core service's own memory watchdog guards the session (it also watches for the
    // fake-IP collision), so a committed switch restarts that one.
    KilnCoreService* service = &core;
    m_session.inPlaceSwitch().setMemoryWatchdogStarter([service](const ServerNode& node) { service->startMemoryWatchdog(node); });
}

CoreDesktopTun& CoreDesktopTun::forProcess()
{
    static CoreDesktopTun* tun = [] {
        auto* created
            = new CoreDesktopTun(KilnCoreService::instance(), ConnectionLifecycle::instance(), ProcessTunBypassSources::instance());
        TunLatencyBypass* bypass = &created->session().latencyBypass();
        LatencyTestNeighbours::installProcessBypassExtender([bypass](const QStringList& addresses, std::function<Future<void>()> step) {
            return bypass->extendBypassForLatencyBatch(addresses, std::move(step));
        });
        return created;
    }();
    return *tun;
}
