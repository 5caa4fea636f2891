#include "app/connection/connect_gate.h"

#include "app/core/kiln_core_service.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/log/secure_logger.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"

namespace {

const QString kStillShuttingDown
    = QStringLiteral("Previous tunnel session is still shutting down. Please wait a few seconds and try again.");

} // namespace

ConnectGate::ConnectGate(Neighbours neighbours, Clock& clock)
    : m_n(std::move(neighbours))
    , m_clock(clock)
{
}

ConnectGate ConnectGate::forService(KilnCoreService& service)
{
    Neighbours n;
    n.lifecycleState = [&service]() -> std::optional<int> {
        if (!service.initialized())
            return std::nullopt;
        try {
            return service.bindings().lifecycleState();
        } catch (...) {
            return std::nullopt;
        }
    };
    n.coreReportsRunning = [&service] { return service.initialized() && service.bindings().isRunning(); };
    n.tunnelRunning = [&service] { return service.connected(); };
    n.cleanupPending = [&service] { return service.cleanupPending(); };
    n.markCleanupPending = [&service] { service.setCleanupPending(true); };
    n.retainedCleanup = [&service] { return service.retainedCleanup(); };
    n.retainedNativeStop = [&service] { return service.retainedNativeStop(); };
    n.runCleanup = [&service] { return service.runDisconnectCleanup(); };
    n.tunMode = [&service] { return service.tunnelMode() == TunnelMode::tun || service.effectiveTunnelMode() == TunnelMode::tun; };
    n.setLastError = [&service](const QString& text) { service.setLastError(text); };
    return ConnectGate(std::move(n));
}

bool ConnectGate::pending() const
{
    return m_n.cleanupPending() || m_n.retainedCleanup().has_value() || m_n.retainedNativeStop().has_value();
}

void ConnectGate::startCleanupInBackground()
{
    spawn(m_n.runCleanup(), QStringLiteral("prior cleanup"));
}

Future<bool> ConnectGate::ensurePriorCleanupSettled()
{
    return toFuture(ensurePriorCleanupSettledTask());
}

QCoro::Task<bool> ConnectGate::ensurePriorCleanupSettledTask()
{
    const bool isPending = pending();
    const std::optional<int> lifecycle = m_n.lifecycleState();
    const bool running = m_n.tunnelRunning();
    if (m_n.cleanupPending() && !m_n.retainedCleanup() && !m_n.retainedNativeStop())
        startCleanupInBackground();

    if (!lifecycle) {
        if (isPending) {
            const bool settled = co_await joinAndCheck();
            co_return settled;
        }
        if (running)
            co_return true;
        bool coreRunning = false;
        try {
            coreRunning = m_n.coreReportsRunning();
        } catch (...) {
            co_return true;
        }
        if (!coreRunning)
            co_return true;
        // The core runs although the client thinks it stopped: tear it down first.
        m_n.markCleanupPending();
        startCleanupInBackground();
        const bool settled = co_await joinAndCheck();
        co_return settled;
    }

    const int state = *lifecycle;
    if (!isPending && ((state == 0 && !running) || (state == 2 && running)))
        co_return true;
    if (state < 0 || state > 3) {
        m_n.setLastError(
            QStringLiteral("The tunnel runtime reported an invalid lifecycle state. Restart the app before connecting again."));
        appLog(QStringLiteral("[KilnCore] connect(): invalid lifecycle=%1; remaining fail-closed").arg(state));
        co_return false;
    }
    const bool mismatch = state == 1 || state == 3 || (state == 2 && !running) || (state == 0 && running);
    if (mismatch) {
        m_n.markCleanupPending();
        if (!m_n.retainedCleanup())
            startCleanupInBackground();
    }
    const bool settled = co_await joinAndCheck();
    co_return settled;
}

QCoro::Task<bool> ConnectGate::joinAndCheck()
{
    appLog(QStringLiteral("[KilnCore] connect(): previous native cleanup is still pending; joining the retained operation before "
                          "starting a new Core"));
    const Duration budget = m_n.tunMode() ? Duration(30000) : Duration(15000);
    const bool ok = co_await awaitCleanupSettled(budget);
    const std::optional<int> after = m_n.lifecycleState();
    if (ok && (!after || *after == 0) && !m_n.cleanupPending() && !m_n.retainedCleanup() && !m_n.retainedNativeStop())
        co_return true;
    m_n.setLastError(kStillShuttingDown);
    appLog(QStringLiteral("[KilnCore] connect(): fail-closed while prior cleanup is pending (lifecycle=%1)")
               .arg(after ? QString::number(*after) : QStringLiteral("legacy/unknown")));
    co_return false;
}

template <typename T> QCoro::Task<bool> ConnectGate::waitDone(std::optional<Future<T>> target, std::optional<Duration> deadline)
{
    if (!target)
        co_return true;
    try {
        if (!deadline) {
            co_await *target;
            co_return true;
        }
        const Duration remaining = *deadline - m_clock.monotonicNow();
        // Under a microsecond left counts as out of time, even for a finished target.
        if (remaining <= Duration(0))
            co_return false;
        Future<T> bounded = withTimeout(*target, remaining, m_clock);
        co_await bounded;
        co_return true;
    } catch (...) {
        co_return false;
    }
}

Future<bool> ConnectGate::awaitCleanupSettled(std::optional<Duration> timeout)
{
    return toFuture(awaitCleanupSettledTask(timeout));
}

QCoro::Task<bool> ConnectGate::awaitCleanupSettledTask(std::optional<Duration> timeout)
{
    std::optional<Duration> deadline;
    if (timeout)
        deadline = m_clock.monotonicNow() + *timeout;
    std::optional<Future<CleanupOutcome>> target = m_n.retainedCleanup();
    if (!target && m_n.cleanupPending() && !m_n.retainedNativeStop())
        target = m_n.runCleanup();
    const bool cleanupDone = co_await waitDone(target, deadline);
    if (!cleanupDone)
        co_return false;
    const bool stopDone = co_await waitDone(m_n.retainedNativeStop(), deadline);
    if (!stopDone)
        co_return false;
    co_return !m_n.cleanupPending() && !m_n.retainedNativeStop();
}

Future<bool> ConnectGate::awaitCleanupConfirmed(Duration timeout)
{
    return toFuture(awaitCleanupConfirmedTask(timeout));
}

QCoro::Task<bool> ConnectGate::awaitCleanupConfirmedTask(Duration timeout)
{
    if (!m_n.cleanupPending())
        co_return true;
    try {
        Future<CleanupOutcome> outcome = withTimeout(m_n.runCleanup(), timeout, m_clock);
        const CleanupOutcome result = co_await outcome;
        co_return result.networkingStopped&& result.coreStopped && !m_n.cleanupPending();
    } catch (...) {
        co_return false;
    }
}

Future<bool> ConnectGate::settleAfterTeardown(bool stopped, std::function<Future<bool>()> confirm, std::function<Future<bool>()> join)
{
    return toFuture(settleAfterTeardownTask(stopped, std::move(confirm), std::move(join)));
}

QCoro::Task<bool> ConnectGate::settleAfterTeardownTask(
    bool stopped, std::function<Future<bool>()> confirm, std::function<Future<bool>()> join)
{
    if (stopped)
        co_return true;
    const bool joined = co_await join();
    if (joined)
        co_return true;
    const bool confirmed = co_await confirm();
    co_return confirmed;
}
