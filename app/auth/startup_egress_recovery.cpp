/*
 * Provides two process-wide start-up egress recoveries: one reports success at once and ignores
 * the node supplier, the other fetches the nodes and passes them to the transactional egress. Each
 * is a function-local static, built on first use and returned by reference, so callers never own
 * it.
 */
#include "app/auth/startup_egress_recovery.h"

#include "app/core/kiln_core_service.h"
#include "app/egress/transactional/transactional_egress.h"
#include "app/runtime/spawn.h"

#include <qcoro/qcorotask.h>

namespace {

class UnbuiltStartupEgressRecovery final : public StartupEgressRecovery {
public:
    Future<bool> runStartupEgressRecovery(NodeList) override { return Future<bool>::ready(true); }
};

} // namespace

StartupEgressRecovery& StartupEgressRecovery::unbuilt()
{
    static UnbuiltStartupEgressRecovery recovery;
    return recovery;
}

namespace {

QCoro::Task<bool> restoreWithNodes(StartupEgressRecovery::NodeList nodes)
{
    // Nothing waits for the node list unless a restoration is owed.
    if (KilnCoreService::instance().selectionRestored())
        co_return true;
    Future<QList<ServerNode>> fetching = nodes();
    const QList<ServerNode> list = co_await fetching;
    Future<bool> restoring = TransactionalEgress::instance().runStartupEgressRecovery(list);
    const bool restored = co_await restoring;
    co_return restored;
}

class ProcessStartupEgressRecovery final : public StartupEgressRecovery {
public:
    // The supplier is moved into a by-value coroutine parameter, so it stays alive in the
    // coroutine frame while the fetch is suspended.
    Future<bool> runStartupEgressRecovery(NodeList nodes) override { return toFuture(restoreWithNodes(std::move(nodes))); }
};

} // namespace

StartupEgressRecovery& StartupEgressRecovery::forProcess()
{
    static ProcessStartupEgressRecovery recovery;
    return recovery;
}
