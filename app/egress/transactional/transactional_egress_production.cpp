// The process's transactional egress over the core service, the entry pool, the user's
// subscriptions, the settings and the journal under the application-data directory.

#include "app/core/kiln_core_service.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/egress/entry_pool.h"
#include "app/egress/journal/egress_journal_paths.h"
#include "app/egress/own_sources/user_subscription_service.h"
#include "app/egress/transactional/transactional_egress.h"
#include "app/nodes/core_outbounds.h"
#include "app/runtime/spawn.h"
#include "app/storage/settings_service.h"

#include <qcoro/qcorotask.h>

namespace {

// The node is taken by value because the coroutine can still be suspended on the cache restoration
// after the caller's reference is gone. The lookup comes after that wait, so it runs against the
// restored cache.
QCoro::Task<bool> entryPoolServes(ServerNode node)
{
    EntryPool& pool = EntryPool::instance();
    Future<void> restoring = pool.ensureCacheRestored();
    co_await restoring;
    co_return pool.entryForNode(node).has_value();
}

// One subscription with a chain exit is enough, but only while the chain proxy setting is on; with
// it off the list isn't looked at.
bool userChainExitActive()
{
    const UserSubscriptionService& subscriptions = UserSubscriptionService::instance();
    if (!subscriptions.chainProxyEnabled())
        return false;
    for (const UserSubscription& entry : subscriptions.subscriptions())
        if (entry.hasChainExit())
            return true;
    return false;
}

} // namespace

TransactionalEgress& TransactionalEgress::instance()
{
    // Built on the first call and kept on the heap without ever being deleted, so no destructor
    // runs for it at process exit.
    static TransactionalEgress* egress = [] {
        Neighbours n;
        n.core = &KilnCoreService::instance();
        // The data directory is read when the recovery is created, not when this object is. The
        // intents and the selected node go to two separate files.
        n.makeRecovery = [] {
            const QString appData = KilnCoreService::instance().neighbours().paths.appDataDir;
            return std::make_unique<TransactionalEgressRecovery>(TransactionalEgressCore(KilnFfiBindings::instance()),
                EgressIntentLedger(EgressJournalPaths::intentFile(appData)),
                SelectedNodeStore(EgressJournalPaths::selectedNodeFile(appData)));
        };
        n.persistNodeName = [](const QString& name) { return SettingsService::instance().serializedWrite(name); };
        n.resolveNodeEndpoint = [](const ServerNode& node) { return EntryPool::instance().resolveNodeEndpoint(node); };
        n.entryPoolServes = [](const ServerNode& node) { return toFuture(entryPoolServes(node)); };
        n.subscriptionsLoaded = [] { return UserSubscriptionService::instance().loaded(); };
        // Either source counts: the chain exit the core service reports, or one the subscriptions
        // would bring in.
        n.chainExitActive = [] { return KilnCoreService::instance().chainExitActive() || userChainExitActive(); };
        n.outboundFor
            = [](const ServerNode& node, const std::optional<QString>& dialAddress) { return mainOutboundText(node, dialAddress); };
        return new TransactionalEgress(std::move(n));
    }();
    return *egress;
}
