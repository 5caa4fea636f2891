#pragma once

// The connection-session operations of the connect flow and of sign-out: a session that
// never came up fails, the current one ends, and at an account boundary every open session
// is reported before the outboxes drain (at most 2 s) and are wiped, with gap events when a
// drain did not finish. Reports are started without waiting, so a connect or disconnect is
// never held up by telemetry.
//
// Threads: main thread.

#include "app/log/connection_session.h"
#include "app/runtime/future.h"
#include "app/telemetry/event_report_service.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class ConnectionSessionTracker;
class FlowObservabilityUploader;

class ConnectionSessionTelemetry {
public:
    // What an in-place egress switch reports (EgressSwitchResult).
    struct EgressSwitch {
        std::optional<QString> operationId;
        std::optional<qint64> generationId;
    };

    struct Dependencies {
        ConnectionSessionTracker* sessions = nullptr;
        EventReportService* events = nullptr;
        // FlowObservabilityUploader: nudge, flushBeforeAccountBoundary, reset.
        std::function<void()> nudgeFlows;
        std::function<Future<bool>()> flushFlows;
        std::function<Future<void>()> resetFlows;
    };

    static ConnectionSessionTelemetry& instance();
    explicit ConnectionSessionTelemetry(Dependencies deps);

    void recordConnectionSessionEvent(std::shared_ptr<ConnectionSession> session, TelemetryEventType type, const QString& outcome,
        const std::optional<EgressSwitch>& egress = {}, std::optional<qint64> durationMs = {}, std::optional<QDateTime> endedAt = {},
        std::optional<QString> errorTraceId = {});
    // False (and nothing sent) when the session is no longer pending.
    bool failConnectionSession(std::shared_ptr<ConnectionSession> session, const QString& outcome,
        const std::optional<EgressSwitch>& egress = {}, std::optional<QString> errorTraceId = {});
    void endConnectionSession(const QString& outcome);

    // The sign-out sequence of the account's telemetry, with one reason for all of it.
    Future<void> closeAccountTelemetry(const QString& reason);

private:
    QCoro::Task<void> closeTask(QString reason);

    Dependencies m_deps;
};
