#include "app/routing/rules/routing_rules_apply.h"

#include "app/core/kiln_core_service.h"
#include "app/runtime/spawn.h"

namespace {

QCoro::Task<RoutingRulesApplyOutcome> outcomeOf(Future<bool> reload)
{
    bool applied = false;
    try {
        applied = co_await reload;
    } catch (...) {
        applied = false;
    }
    co_return applied ? RoutingRulesApplyOutcome::applied : RoutingRulesApplyOutcome::deferredUntilReconnect;
}

} // namespace

QString outcomeName(RoutingRulesApplyOutcome outcome)
{
    switch (outcome) {
    case RoutingRulesApplyOutcome::applied:
        return QStringLiteral("RoutingRulesApplyOutcome.applied");
    case RoutingRulesApplyOutcome::deferredUntilReconnect:
        return QStringLiteral("RoutingRulesApplyOutcome.deferredUntilReconnect");
    case RoutingRulesApplyOutcome::notConnected:
        break;
    }
    return QStringLiteral("RoutingRulesApplyOutcome.notConnected");
}

RoutingRulesApply::RoutingRulesApply(std::function<bool()> tunnelConnected, std::function<Future<bool>()> requestReload)
    : m_tunnelConnected(std::move(tunnelConnected))
    , m_requestReload(std::move(requestReload))
{
}

RoutingRulesApply& RoutingRulesApply::instance()
{
    static RoutingRulesApply apply(
        [] { return KilnCoreService::instance().connected(); }, [] { return KilnCoreService::instance().requestRoutingReload(); });
    return apply;
}

Future<RoutingRulesApplyOutcome> RoutingRulesApply::applyLocalRoutingRules()
{
    if (!m_tunnelConnected())
        return Future<RoutingRulesApplyOutcome>::ready(RoutingRulesApplyOutcome::notConnected);
    return toFuture(outcomeOf(m_requestReload()));
}
