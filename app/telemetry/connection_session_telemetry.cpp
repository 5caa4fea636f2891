/*
 * Turns session lifecycle changes into telemetry reports. A session is first taken out of the
 * tracker and then reported, so the tracker decides whether there is anything to send. During
 * normal use reports are spawned and not awaited; the account-boundary sequence awaits each step
 * instead, because its order matters: report, drain, reset, then note what was lost. The flow
 * uploader is reached through optional callbacks, while the tracker and event service pointers
 * must be set.
 */
#include "app/telemetry/connection_session_telemetry.h"

#include "app/log/connection_session_tracker.h"
#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/runtime/clock.h"
#include "app/runtime/spawn.h"
#include "app/telemetry/flow_observability_uploader.h"

namespace {

// Signed: the result is negative if the wall clock was set back between the two times.
qint64 millisSince(const QDateTime& from, const QDateTime& to)
{
    return from.msecsTo(to);
}

} // namespace

ConnectionSessionTelemetry& ConnectionSessionTelemetry::instance()
{
    static ConnectionSessionTelemetry* telemetry = [] {
        Dependencies deps;
        deps.sessions = &ConnectionSessionTracker::instance();
        deps.events = &EventReportService::instance();
        deps.nudgeFlows = [] { FlowObservabilityUploader::instance().nudge(); };
        deps.flushFlows = [] { return FlowObservabilityUploader::instance().flushBeforeAccountBoundary(); };
        deps.resetFlows = [] { return FlowObservabilityUploader::instance().reset(); };
        return new ConnectionSessionTelemetry(std::move(deps)); // lives until exit
    }();
    return *telemetry;
}

ConnectionSessionTelemetry::ConnectionSessionTelemetry(Dependencies deps)
    : m_deps(std::move(deps))
{
}

// The session pointer moves into the spawned report, so the caller may drop its own reference at
// once. Without an egress switch both switch fields stay empty.
void ConnectionSessionTelemetry::recordConnectionSessionEvent(std::shared_ptr<ConnectionSession> session, TelemetryEventType type,
    const QString& outcome, const std::optional<EgressSwitch>& egress, std::optional<qint64> durationMs, std::optional<QDateTime> endedAt,
    std::optional<QString> errorTraceId)
{
    ConnectionSessionReport report;
    report.durationMs = durationMs;
    report.endedAt = endedAt;
    report.errorTraceId = std::move(errorTraceId);
    if (egress) {
        report.switchOperationId = egress->operationId;
        report.egressGenerationId = egress->generationId;
    }
    spawn(m_deps.events->reportConnectionSession(type, outcome, std::move(session), report), QStringLiteral("connection session event"));
}

bool ConnectionSessionTelemetry::failConnectionSession(std::shared_ptr<ConnectionSession> session, const QString& outcome,
    const std::optional<EgressSwitch>& egress, std::optional<QString> errorTraceId)
{
    // Discarding is the gate against double reports: once the session has left the pending set, a
    // further call returns false and sends nothing.
    if (!session || !m_deps.sessions->discard(session))
        return false;
    const QDateTime now = Clock::instance().wallNow().toUTC();
    // This session never connected, so its duration counts from the start of the attempt.
    const qint64 duration = millisSince(session->startedAt, now);
    recordConnectionSessionEvent(
        session, TelemetryEventType::connectionSessionFailed, outcome, egress, duration, now, std::move(errorTraceId));
    if (m_deps.nudgeFlows)
        m_deps.nudgeFlows();
    return true;
}

void ConnectionSessionTelemetry::endConnectionSession(const QString& outcome)
{
    std::shared_ptr<ConnectionSession> session = m_deps.sessions->takeCurrent();
    if (!session)
        return;
    const QDateTime now = Clock::instance().wallNow().toUTC();
    // Time spent connecting is left out when a connect time is known: started at 0 s, connected at
    // 4 s and ended at 64 s gives 60000 ms, not 64000.
    const qint64 duration = millisSince(session->connectedAt ? *session->connectedAt : session->startedAt, now);
    recordConnectionSessionEvent(session, TelemetryEventType::connectionSessionEnded, outcome, std::nullopt, duration, now);
}

Future<void> ConnectionSessionTelemetry::closeAccountTelemetry(const QString& reason)
{
    return toFuture(closeTask(reason));
}

// The reason is taken by value because the coroutine uses it after several waits, when the
// caller's string may be gone.
QCoro::Task<void> ConnectionSessionTelemetry::closeTask(QString reason)
{
    // Collects the open sessions once, and the single timestamp below gives them all the same end,
    // however long the individual reports take.
    const ConnectionSessionSnapshot snapshot = m_deps.sessions->drain();
    const QDateTime now = Clock::instance().wallNow().toUTC();
    EventReportService& events = *m_deps.events;
    for (const auto& session : snapshot.pending) {
        ConnectionSessionReport report;
        report.durationMs = millisSince(session->startedAt, now);
        report.endedAt = now;
        report.replayNow = false;
        // These reports are awaited, unlike the spawned ones, so they are finished before the
        // drains start. A failure is logged and the loop goes on to the next session.
        try {
            co_await events.reportConnectionSession(TelemetryEventType::connectionSessionFailed, reason, session, report);
        } catch (...) {
            appLog(QStringLiteral("[AuthGate] Connection telemetry cleanup failed: ") + describeException(std::current_exception()));
        }
    }
    if (snapshot.current) {
        ConnectionSessionReport report;
        report.durationMs = millisSince(snapshot.current->connectedAt ? *snapshot.current->connectedAt : snapshot.current->startedAt, now);
        report.endedAt = now;
        report.replayNow = false;
        try {
            co_await events.reportConnectionSession(TelemetryEventType::connectionSessionEnded, reason, snapshot.current, report);
        } catch (...) {
            appLog(QStringLiteral("[AuthGate] Connection telemetry cleanup failed: ") + describeException(std::current_exception()));
        }
    }
    // Both drains run at once; each is bounded by its own 2 s budget.
    Future<bool> eventDrain = events.drainForAccountBoundary();
    // With no flow callback there is nothing to lose, so the drain counts as complete and causes
    // no gap event.
    Future<bool> flowDrain = m_deps.flushFlows ? m_deps.flushFlows() : Future<bool>::ready(true);
    // Both start as false, so a drain that throws is treated like one that ran out of time.
    bool eventsDrained = false;
    bool flowsDrained = false;
    try {
        eventsDrained = co_await eventDrain;
    } catch (...) {
    }
    try {
        flowsDrained = co_await flowDrain;
    } catch (...) {
    }
    // The resets run whatever the drains returned, and each has its own handler so that a failed
    // flow reset cannot keep the event outbox from being reset.
    try {
        if (m_deps.resetFlows)
            co_await m_deps.resetFlows();
    } catch (...) {
        appLog(QStringLiteral("[AuthGate] Flow observability cleanup failed: ") + describeException(std::current_exception()));
    }
    try {
        co_await events.resetForAccountBoundary();
    } catch (...) {
        appLog(QStringLiteral("[AuthGate] Connection telemetry cleanup failed: ") + describeException(std::current_exception()));
    }
    if (eventsDrained && flowsDrained)
        co_return;
    const auto sessions = snapshot.sessions();
    // Gap events come after the resets, which would otherwise wipe them too. At most 32 are
    // recorded, so 40 open sessions yield 32. If only the flow drain failed, the two flags are
    // true and false.
    for (std::size_t i = 0; i < sessions.size() && i < 32; ++i) {
        try {
            co_await events.recordAccountBoundaryGap(!flowsDrained, !eventsDrained, reason, sessions[i]);
        } catch (...) {
            appLog(QStringLiteral("[AuthGate] Connection telemetry cleanup failed: ") + describeException(std::current_exception()));
        }
    }
    events.start();
}
