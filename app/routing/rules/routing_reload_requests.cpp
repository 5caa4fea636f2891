/*
 * Merges overlapping reload requests into one running loop, whose future all of them share.
 */
#include "app/routing/rules/routing_reload_requests.h"

#include "app/runtime/spawn.h"

#include <memory>

QString outcomeName(RoutingRulesApplyOutcome outcome)
{
    switch (outcome) {
    case RoutingRulesApplyOutcome::applied:
        return QStringLiteral("RoutingRulesApplyOutcome.applied");
    case RoutingRulesApplyOutcome::deferredUntilReconnect:
        return QStringLiteral("RoutingRulesApplyOutcome.deferredUntilReconnect");
    // Leaves the switch for the final return, which also names a value outside the enumerators.
    case RoutingRulesApplyOutcome::notConnected:
        break;
    }
    return QStringLiteral("RoutingRulesApplyOutcome.notConnected");
}

RoutingReloadRequests::RoutingReloadRequests(std::function<Future<bool>()> reloadOnce)
    : m_reloadOnce(std::move(reloadOnce))
{
}

Future<bool> RoutingReloadRequests::request()
{
    // Set before joining a running loop, so that loop makes another round for this request.
    m_requested = true;
    if (m_loop)
        return *m_loop;
    Future<bool> loop = toFuture(this->loop());
    // A loop that finished without suspending is not stored, so the next request starts a new one.
    if (loop.isReady())
        return loop;
    m_loop = loop;
    loop.onReady([this, loop] {
        // Clears only its own loop, never a newer one stored meanwhile.
        if (m_loop && m_loop->sameAs(loop))
            m_loop.reset();
    });
    return loop;
}

QCoro::Task<bool> RoutingReloadRequests::loop()
{
    bool last = false;
    while (m_requested) {
        // Cleared before the reload, so a request arriving during it survives: three such requests
        // cause one more round, and everyone gets that round's result.
        m_requested = false;
        try {
            last = co_await m_reloadOnce();
        } catch (...) {
            // A throwing reload counts as false and does not stop a pending round.
            last = false;
        }
    }
    co_return last;
}
