#include "app/egress/startup_egress_recovery.h"

#include "app/core/kiln_core_service.h"
#include "app/egress/transactional/transactional_egress.h"
#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"

#include <qcoro/qcorotask.h>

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
    Future<bool> runStartupEgressRecovery(NodeList nodes) override { return toFuture(restoreWithNodes(std::move(nodes))); }
};

} // namespace

StartupEgressRecovery& StartupEgressRecovery::forProcess()
{
    static ProcessStartupEgressRecovery recovery;
    return recovery;
}

namespace {

QCoro::Task<void> recoverFailClosed(StartupEgressRecovery* recovery, StartupEgressRecovery::NodeList nodes)
{
    try {
        const Future<bool> recover = recovery->runStartupEgressRecovery(std::move(nodes));
        if (!co_await recover)
            consolePrint(
                QStringLiteral("[AuthGate] Desktop transactional egress recovery is blocked; connection actions remain fail-closed"));
    } catch (...) {
        consolePrint(QStringLiteral("[AuthGate] Desktop transactional egress recovery failed closed: ")
            + describeException(std::current_exception()));
    }
}

} // namespace

Future<void> StartupEgressRecovery::recoverAtStartup(NodeList nodes)
{
    return toFuture(recoverFailClosed(this, std::move(nodes)));
}
