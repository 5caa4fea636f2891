/*
 * Runs a teardown in a fixed order: stop the tunnel, ask whether it is still up, then run the
 * caller's action. transaction() opens and closes the scope around teardownInScope(), which does
 * the steps and reports the outcome. After a wait both use only copies and pointers taken
 * beforehand, and the shared owner flag is read again before the next step.
 */
#include "app/auth/session_teardown.h"

#include "app/auth/auth_gate_services.h"
#include "app/runtime/app_error.h"
#include "app/runtime/timeout.h"

namespace {

QCoro::Task<SessionTeardown::Result> teardownInScope(
    AuthGateServices* services, Clock* clock, Duration limit, SessionTeardown::Action action, std::shared_ptr<bool> owner)
{
    // stillConnected is true here so that an abandoned run doesn't read as a completed teardown.
    const SessionTeardown::Result gone { QStringLiteral("gate gone"), true };
    SessionTeardown::Result result;
    try {
        const Future<void> stop = withTimeout(toFuture(services->disconnectTunnel()), limit, *clock);
        co_await stop;
        if (!*owner)
            co_return gone;
        const Future<bool> check = withTimeout(toFuture(services->tunnelConnected()), limit, *clock);
        result.stillConnected = co_await check;
        if (!*owner)
            co_return gone;
    } catch (...) {
        // A failed or timed-out step leaves the tunnel's state unconfirmed, so it counts as
        // connected and the action below is skipped.
        result.error = describeException(std::current_exception());
        result.stillConnected = true;
    }
    // This stands outside the try, so a failing action throws to the caller instead of becoming
    // result.error.
    if (!result.error && !result.stillConnected) {
        auto clear = action();
        co_await std::move(clear);
        if (!*owner)
            co_return gone;
    }
    co_return result;
}

} // namespace

SessionTeardown::SessionTeardown(AuthGateServices& services, Clock& clock, Duration stepLimit)
    : m_services(services)
    , m_clock(clock)
    , m_stepLimit(stepLimit)
{
}

bool SessionTeardown::begin(Running kind)
{
    if (active())
        return false;
    m_running = kind;
    return true;
}

QCoro::Task<SessionTeardown::Result> SessionTeardown::transaction(Action action, std::shared_ptr<bool> owner)
{
    // The scope stays open until the account is cleared, so no connect started before it
    // brings the tunnel back up meanwhile; the services outlive this object.
    AuthGateServices* services = &m_services;
    services->beginConnectionTeardown();
    try {
        auto running = teardownInScope(services, &m_clock, m_stepLimit, std::move(action), std::move(owner));
        Result result = co_await std::move(running);
        services->endConnectionTeardown();
        co_return result;
    } catch (...) {
        services->endConnectionTeardown();
        throw;
    }
}
