#include "app/auth/deferred_verification.h"

#include "app/auth/auth_session_access.h"
#include "app/auth/session_validation.h"

#include <algorithm>

DeferredVerification::DeferredVerification(Hooks hooks, QObject* parent)
    : QObject(parent)
    , m_hooks(std::move(hooks))
{
}

DeferredVerification::~DeferredVerification()
{
    m_timer.cancel();
    disconnect(m_tunnelListener);
}

void DeferredVerification::start()
{
    end();
    m_state = State::waiting;
    m_sessionGeneration = m_hooks.sessions->generation();
    m_attempt = 1;
    const qint64 g = m_generation;
    // Any user-information read of this session counts as its acceptance.
    m_listener = connect(m_hooks.validation, &SessionValidation::sessionAccepted, this, [this, g](qint64 session) {
        if (g == m_generation && m_sessionGeneration == session)
            m_acceptedMeanwhile = true;
    });
    if (m_hooks.tunnel.onTunnelConnected)
        m_tunnelListener = m_hooks.tunnel.onTunnelConnected([this, g](bool connected) { tunnelSeen(g, connected); });
    schedule();
    if (m_hooks.tunnel.tunnelConnected) {
        bool connected = false;
        try {
            connected = m_hooks.tunnel.tunnelConnected();
        } catch (...) {
            connected = false; // a tunnel that cannot tell asks for nothing
        }
        if (connected)
            tunnelSeen(g, true);
    }
}

void DeferredVerification::tunnelSeen(qint64 generation, bool connected)
{
    if (generation != m_generation || !running())
        return;
    const bool cameUp = connected && !m_tunnelConnected;
    m_tunnelConnected = connected;
    if (cameUp && m_hooks.requestAttempt)
        m_hooks.requestAttempt(generation);
}

void DeferredVerification::schedule(bool deferredBackground)
{
    m_timer.cancel();
    static constexpr int delays[] = { 30, 60, 120, 300, 600 };
    const int a = std::max(1, m_attempt);
    const int seconds = delays[std::min(a, 5) - 1];
    if (m_hooks.mark)
        m_hooks.mark(QStringLiteral("auth.session.background_retry.scheduled"),
            QStringLiteral("attempt=%1 delay=%2s%3")
                .arg(a)
                .arg(seconds)
                .arg(deferredBackground ? QStringLiteral(" deferred=background") : QString()));
    const qint64 g = m_generation;
    m_timer = m_hooks.clock->singleShot(std::chrono::seconds(seconds), [this, g] {
        if (g == m_generation && m_hooks.runAttempt)
            m_hooks.runAttempt(g);
    });
}

void DeferredVerification::cancel()
{
    const bool wasDeferred = deferred();
    end();
    m_state = wasDeferred ? State::suspended : State::idle;
}

void DeferredVerification::forget()
{
    if (m_state == State::suspended)
        m_state = State::idle;
}

void DeferredVerification::end()
{
    ++m_generation;
    m_timer.cancel();
    disconnect(m_listener);
    disconnect(m_tunnelListener);
    m_tunnelListener = {};
    m_sessionGeneration.reset();
    m_acceptedMeanwhile = false;
    m_queued = false;
    m_tunnelConnected = false;
    m_attempt = 0;
}

bool DeferredVerification::beginAttempt()
{
    if (m_state != State::waiting)
        return false;
    m_timer.cancel();
    m_state = State::attempting;
    return true;
}

void DeferredVerification::attemptEnded()
{
    if (m_state == State::attempting)
        m_state = State::waiting;
}

void DeferredVerification::advance()
{
    ++m_attempt;
    schedule();
}
