#include "app/connection/core_crash_recovery.h"

#include "app/connection/connection_lifecycle.h"
#include "app/core/kiln_core_service.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/log/breadcrumbs.h"
#include "app/log/log_redaction.h"
#include "app/log/secure_logger.h"
#include "app/platform/platform_services.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"

#include <algorithm>

namespace {

// How long a recovery waits for a pending cleanup before it gives the turn back.
constexpr Duration kCleanupBound { 30000 };

} // namespace

CoreCrashRecovery::CoreCrashRecovery(Neighbours neighbours)
    : m_n(std::move(neighbours))
{
}

RecoveryBudgetAction CoreCrashRecovery::decide(int attempt, bool hasNode, bool killSwitchOn)
{
    if (attempt <= kMaxAttempts && hasNode)
        return RecoveryBudgetAction::fastRetry;
    if (killSwitchOn && hasNode)
        return RecoveryBudgetAction::slowRetry;
    return RecoveryBudgetAction::giveUp;
}

Duration CoreCrashRecovery::backoff(int attempt)
{
    const qint64 seconds = attempt >= 5 ? 30 : std::clamp<qint64>(qint64(1) << std::max(attempt, 0), 1, 30);
    return Duration(seconds * 1000);
}

Future<void> CoreCrashRecovery::recoverFromCoreFailure(const QString& trigger, Request request)
{
    return toFuture(recoverTask(trigger, std::move(request)));
}

bool CoreCrashRecovery::isCurrent(const Run& run) const
{
    const KilnCoreService& core = *m_n.core;
    return core.connecting() && core.connectGeneration() == run.connectGeneration && m_n.lifecycle->isCurrent(run.teardownGeneration);
}

void CoreCrashRecovery::endConnecting(int connectGeneration)
{
    if (m_n.core->connectGeneration() == connectGeneration)
        m_n.core->setConnecting(false);
}

void CoreCrashRecovery::endUnsettled(const Run& run)
{
    if (isCurrent(run))
        scheduleContinuation(run);
    else
        endConnecting(run.connectGeneration);
}

CoreCrashRecovery::Request CoreCrashRecovery::continuationOf(const Run& run) const
{
    Request next;
    next.node = run.node;
    next.sessionId = run.sessionId;
    next.routeMode = run.routeMode;
    next.connectGeneration = run.connectGeneration;
    next.teardownGeneration = run.teardownGeneration;
    return next;
}

void CoreCrashRecovery::scheduleContinuation(const Run& run)
{
    m_n.clock->singleShot(Duration(0), [this, run] {
        if (isCurrent(run))
            spawn(recoverFromCoreFailure(run.trigger, continuationOf(run)), QStringLiteral("crash recovery continuation"));
        else
            endConnecting(run.connectGeneration);
    });
}

void CoreCrashRecovery::reportUnexpectedStop(const QString& trigger, const std::optional<QString>& detail)
{
    KilnCoreService& core = *m_n.core;
    core.markUnexpectedStopReported();
    std::optional<QString> message = detail;
    std::optional<int> lifecycle;
    if (!message && core.ffiLoaded()) {
        try {
            const std::optional<QString> coreError = core.bindings().lastError();
            if (coreError && !coreError->trimmed().isEmpty())
                message = coreError;
        } catch (...) {
            appLog(QStringLiteral("[KilnCore] Failed to read core last_error after stop: ") + describeException(std::current_exception()));
        }
    }
    if (!message && core.lastError() && !core.lastError()->trimmed().isEmpty())
        message = core.lastError();
    if (core.ffiLoaded()) {
        try {
            lifecycle = core.bindings().lifecycleState();
        } catch (...) {
        }
    }
    m_n.breadcrumbs->recordError(QStringLiteral("core_unexpected_stop:") + trigger);
    const std::optional<qint64> rss = m_n.residentSetBytes ? m_n.residentSetBytes() : std::nullopt;
    Json details = Json::object();
    details["trigger"] = toJson(trigger);
    details["platform"] = kHostPlatformName;
    details["route_mode"] = toJson(routeModeName(core.requestedRouteMode()));
    details["tunnel_mode"] = toJson(storedTunnelModeText(core.tunnelMode()));
    details["protocol"] = core.currentNode() ? toJson(core.currentNode()->protocol()) : Json("unknown");
    details["native_tun_active"] = core.nativeTunActive();
    details["cleanup_pending"] = core.cleanupPending();
    details["ffi_loaded"] = core.ffiLoaded();
    details["lifecycle_state"] = lifecycle ? Json(*lifecycle) : Json(nullptr);
    details["rss_bytes"] = rss ? Json(*rss) : Json(nullptr);
    details["recovery_attempt_before"] = core.recoveryAttempts();
    if (m_n.reportUnexpectedStop)
        m_n.reportUnexpectedStop(redactSensitive(message.value_or(QStringLiteral("Core stopped without a reported error"))), details);
}

QCoro::Task<void> CoreCrashRecovery::recoverTask(QString trigger, Request request)
{
    KilnCoreService& core = *m_n.core;
    const bool continuation = request.connectGeneration.has_value();
    if (continuation) {
        const Run asGiven { trigger, std::nullopt, std::nullopt, RouteMode::rule, *request.connectGeneration,
            request.teardownGeneration.value_or(m_n.lifecycle->generation()) };
        if (!isCurrent(asGiven)) {
            endConnecting(*request.connectGeneration);
            co_return;
        }
    }
    if (request.report && !core.unexpectedStopReported())
        reportUnexpectedStop(trigger, request.detail);
    if (core.recoveryInProgress()) {
        appLog(QStringLiteral("[KilnCore] Crash recovery already in progress, skipping"));
        co_return;
    }
    if (core.connectionLockHeld()) {
        appLog(QStringLiteral("[KilnCore] Connection lock held; deferring crash recovery"));
        if (continuation) {
            Future<void> released = core.connectionLockReleased();
            co_await released;
            spawn(recoverFromCoreFailure(trigger, request), QStringLiteral("deferred crash recovery"));
        }
        co_return;
    }

    const int attempt = core.beginRecoveryRun();
    Run run;
    run.trigger = trigger;
    run.node = request.node ? request.node : core.currentNode();
    run.sessionId = request.sessionId ? request.sessionId : core.connectionSessionId();
    run.routeMode = request.routeMode.value_or(core.requestedRouteMode());
    run.connectGeneration = request.connectGeneration.value_or(core.connectGeneration());
    run.teardownGeneration = request.teardownGeneration.value_or(m_n.lifecycle->generation());

    m_n.breadcrumbs->recordError(QStringLiteral("core_recovery_started:") + trigger);
    appLog(QStringLiteral("[KilnCore] Core crashed, recovery attempt %1/%2").arg(attempt).arg(kMaxAttempts));
    // The node's entry moves to its next address before the reconnect dials it.
    if (!request.connectGeneration && core.currentNode() && m_n.reportEntryFailure)
        m_n.reportEntryFailure(*core.currentNode(), core.dialNode(), trigger, request.probe);

    const bool killSwitch = m_n.killSwitchOn && m_n.killSwitchOn();
    std::exception_ptr failure;
    try {
        switch (decide(attempt, run.node.has_value(), killSwitch)) {
        case RecoveryBudgetAction::giveUp:
            co_await giveUp(run);
            break;
        case RecoveryBudgetAction::slowRetry:
            co_await slowRetry(run);
            break;
        case RecoveryBudgetAction::fastRetry:
            co_await fastRetry(run, attempt);
            break;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        core.endRecoveryRun();
        endUnsettled(run);
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> CoreCrashRecovery::giveUp(Run run)
{
    KilnCoreService& core = *m_n.core;
    appLog(QStringLiteral("[KilnCore] Max recovery attempts reached, giving up"));
    Future<void> locking = core.acquireConnectionLock();
    co_await locking;
    try {
        if (isCurrent(run)) {
            Future<bool> down = m_n.disconnect(QStringLiteral("crash recovery"));
            const bool stopped = co_await down;
            if (!stopped && core.cleanupPending()) {
                Future<bool> settling = m_n.awaitCleanupSettled(kCleanupBound);
                const bool settled = co_await settling;
                if (!settled)
                    appLog(QStringLiteral("[KilnCore] Crash-recovery teardown still unconfirmed after 30s; releasing the connection lock "
                                          "and keeping the cleanup pending"));
            }
        }
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] Crash-recovery teardown failed: ") + describeException(std::current_exception()));
    }
    core.releaseConnectionLock();
    endConnecting(run.connectGeneration);
    core.endRecoveryRun();
}

QCoro::Task<void> CoreCrashRecovery::slowRetry(Run run)
{
    KilnCoreService& core = *m_n.core;
    if (!core.failClosed()) {
        core.setFailClosed(true);
        appLog(QStringLiteral("[KilnCore] kill-switch ON → FAIL-CLOSED: holding traffic blocked (no teardown, no direct-route restore); "
                              "slow-retry until the tunnel recovers or the user disconnects"));
    }
    core.refundRecoveryAttempts();
    co_await delay(*m_n.clock, Duration(15000));
    if (isCurrent(run)) {
        Future<bool> settling = m_n.awaitCleanupSettled(kCleanupBound);
        const bool settled = co_await settling;
        if (settled && isCurrent(run)) {
            bool ok = false;
            try {
                Future<bool> connecting = m_n.reconnect(*run.node, run.routeMode, run.sessionId);
                ok = co_await connecting;
                if (!ok)
                    appLog(QStringLiteral("[KilnCore] fail-closed slow-retry connect returned false"));
            } catch (...) {
                appLog(QStringLiteral("[KilnCore] fail-closed slow-retry failed: ") + describeException(std::current_exception()));
            }
            if (ok) {
                core.endRecoveryRun();
                co_return;
            }
        }
    }
    core.endRecoveryRun();
    endUnsettled(run);
}

QCoro::Task<void> CoreCrashRecovery::fastRetry(Run run, int attempt)
{
    KilnCoreService& core = *m_n.core;
    const Duration wait = backoff(attempt);
    appLog(QStringLiteral("[KilnCore] Retrying in %1s (exponential backoff)...").arg(wait.count() / 1000));
    co_await delay(*m_n.clock, wait);
    const RecoveryConnectResult result = co_await attemptRecoveryConnect(run);
    core.endRecoveryRun();
    switch (result) {
    case RecoveryConnectResult::connected:
        appLog(QStringLiteral("[KilnCore] Recovery connect completed (local checks only)"));
        break;
    case RecoveryConnectResult::cancelled:
        endConnecting(run.connectGeneration);
        break;
    case RecoveryConnectResult::failed:
        appLog(QStringLiteral("[KilnCore] Recovery connect failed"));
        endUnsettled(run);
        break;
    case RecoveryConnectResult::cleanupPending:
        endUnsettled(run);
        break;
    }
}

QCoro::Task<RecoveryConnectResult> CoreCrashRecovery::attemptRecoveryConnect(Run run)
{
    if (!isCurrent(run))
        co_return RecoveryConnectResult::cancelled;
    Future<bool> settling = m_n.awaitCleanupSettled(kCleanupBound);
    const bool settled = co_await settling;
    if (!settled)
        co_return RecoveryConnectResult::cleanupPending;
    if (!isCurrent(run))
        co_return RecoveryConnectResult::cancelled;
    m_n.core->publishConnected(false);
    bool ok = false;
    try {
        Future<bool> connecting = m_n.reconnect(*run.node, run.routeMode, run.sessionId);
        ok = co_await connecting;
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] Recovery failed: ") + describeException(std::current_exception()));
    }
    co_return ok ? RecoveryConnectResult::connected : RecoveryConnectResult::failed;
}
