#pragma once

// The account state of the other subsystems, as sign-in and sign-out clear it: every call is
// recorded by name, in order; a named call can be made to fail.

#include "app/auth/auth_neighbours.h"
#include "app/runtime/app_error.h"

#include <QSet>
#include <QStringList>

class FakeAuthNeighbours final : public AuthNeighbours {
public:
    QCoro::Task<void> clearChatCache() override { co_await step(QStringLiteral("chat")); }
    void clearMiddlewareAffinity() override { calls << QStringLiteral("affinity"); }
    QCoro::Task<void> clearEntryPool() override { co_await step(QStringLiteral("entry_pool")); }
    QCoro::Task<void> clearNodeCache(bool clearSnapshot) override
    {
        co_await step(clearSnapshot ? QStringLiteral("nodes+snapshot") : QStringLiteral("nodes"));
    }
    QCoro::Task<void> deleteRoutingCacheFiles() override { co_await step(QStringLiteral("routing_files")); }
    QCoro::Task<void> clearRuleSubscriptions() override { co_await step(QStringLiteral("rule_subscriptions")); }
    void resetRuleSubscriptionsForAirport() override { calls << QStringLiteral("rule_reset"); }

    QStringList calls;
    QSet<QString> failing;

private:
    QCoro::Task<void> step(QString name)
    {
        calls << name;
        if (failing.contains(name))
            throw AppError(QStringLiteral("test"), name + QStringLiteral(" failed"));
        co_return;
    }
};
