/*
 * Carries out the clearing of other subsystems' account state by calling their process-wide
 * services. Each asynchronous clear waits for its service before it completes, so a caller that
 * awaits them one by one gets them strictly in that order. The chat cache is the exception: it is
 * reached through a function installed at run time and kept in a static slot.
 */
#include "app/auth/auth_neighbours.h"

#include "app/api/middleware_manager.h"
#include "app/core/kiln_core_service.h"
#include "app/egress/entry_pool.h"
#include "app/nodes/node_subscription_service.h"
#include "app/routing/routing_process_services.h"
#include "app/routing/rule_sets/rule_subscriptions.h"
#include "app/routing/rules/routing_rules.h"

namespace {

// The slot shared by installChatCacheClear and clearChatCache. It is created empty on first use,
// so installing does not depend on the initialisation order of other statics.
std::function<Future<void>()>& chatCacheClear()
{
    static std::function<Future<void>()> clear;
    return clear;
}

class ProductionAuthNeighbours final : public AuthNeighbours {
public:
    QCoro::Task<void> clearChatCache() override
    {
        // With nothing installed this completes as a successful no-op, because calling an empty
        // std::function would throw.
        if (!chatCacheClear())
            co_return;
        // The first pair of parentheses fetches the installed function, the second runs it.
        const Future<void> cleared = chatCacheClear()();
        co_await cleared;
    }
    void clearMiddlewareAffinity() override { MiddlewareManager::instance().clearAffinity(); }
    QCoro::Task<void> clearEntryPool() override
    {
        // The transactional egress of the signed-out account closes too; the next sign-in's
        // restoration reopens it for its own scope. The journal stays: it is scoped.
        KilnCoreService::instance().clearEgressReady();
        const Future<void> cleared = EntryPool::instance().clearOnLogout();
        co_await cleared;
    }
    QCoro::Task<void> clearNodeCache(bool clearSnapshot) override
    {
        auto clearing = NodeSubscriptionService::instance().clearCache(false, clearSnapshot);
        co_await std::move(clearing);
    }
    QCoro::Task<void> deleteRoutingCacheFiles() override
    {
        const Future<void> done = RoutingProcessServices::ensureInstalled().rules().deleteCacheFiles();
        co_await done;
    }
    QCoro::Task<void> clearRuleSubscriptions() override
    {
        const Future<void> done = RoutingProcessServices::ensureInstalled().subscriptions().clearForAccountChange();
        co_await done;
    }
    void resetRuleSubscriptionsForAirport() override { RoutingProcessServices::ensureInstalled().subscriptions().resetForAirport(); }
};

} // namespace

void AuthNeighbours::installChatCacheClear(std::function<Future<void>()> clear)
{
    // Replaces an earlier function. Passing an empty one turns the chat clear back into a no-op.
    chatCacheClear() = std::move(clear);
}

AuthNeighbours& AuthNeighbours::production()
{
    static ProductionAuthNeighbours neighbours;
    return neighbours;
}
