#pragma once

// What sign-in, sign-out and the authentication gate use of the other subsystems' account
// state: the chat cache, the middleware affinity, the entry pool, the node and routing caches
// and the rule-set subscriptions. The process-wide implementation calls the services that
// exist and says in its comments which are not built yet; tests record the calls in order.
// Main thread.

#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <functional>

class AuthNeighbours {
public:
    virtual ~AuthNeighbours() = default;
    static AuthNeighbours& production();
    // The chat cache lives above this layer: start-up installs its clear for production().
    static void installChatCacheClear(std::function<Future<void>()> clear);

    // CsChatCache.clear; may fail.
    virtual QCoro::Task<void> clearChatCache() = 0;
    // MiddlewareManager.clearAffinity.
    virtual void clearMiddlewareAffinity() = 0;
    // EntryPool.clearOnLogout; logs its own failures and never fails.
    virtual QCoro::Task<void> clearEntryPool() = 0;
    // NodeSubscriptionService.clearCache; clearSnapshot also drops the persisted nodes.
    virtual QCoro::Task<void> clearNodeCache(bool clearSnapshot) = 0;
    // RoutingRules.deleteCacheFiles; may fail.
    virtual QCoro::Task<void> deleteRoutingCacheFiles() = 0;
    // RuleSubscriptions.clearForAccountChange; may fail.
    virtual QCoro::Task<void> clearRuleSubscriptions() = 0;
    // RuleSubscriptions.resetForAirport.
    virtual void resetRuleSubscriptionsForAirport() = 0;
};
