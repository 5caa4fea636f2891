#pragma once

// The client's telemetry service. Ordinary events wait in a bounded buffer (500) and leave in
// batches of 50 every 300 s or once 50 are waiting, with a back-off of 2^n skipped attempts
// (at most 24) after n failed batches; realtime events leave at once. Operational events
// (errors and connection-session events) take the durable path: a memory queue (256) and the
// operational outbox, replayed one by one by a jittered retry schedule (60, 120, 240, then
// 600 s), each routed by the account it belongs to. Events the service rejects permanently
// are set aside and counted instead of being sent again forever.
//
// Threads: main thread. At most one flush and one replay run at a time; the flush and outbox
// generations make work that outlived an account-boundary reset drop its result.

#include "app/log/connection_session.h"
#include "app/log/telemetry_event.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QDateTime>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class ConnectionSessionTracker;
class OperationalErrorOutbox;

// Optional parts of a connection-session event.
struct ConnectionSessionReport {
    std::optional<qint64> durationMs;
    std::optional<qint64> egressGenerationId;
    std::optional<QDateTime> endedAt;
    std::optional<QString> errorTraceId;
    std::optional<QString> switchOperationId;
    bool replayNow = true;
};

class EventReportService {
public:
    static constexpr int kBufferLimit = 500;
    static constexpr int kBatchSize = 50;
    static constexpr int kMemoryQueueLimit = 256;
    static constexpr int kReplayLimit = 50;
    static constexpr Duration kFlushInterval = std::chrono::seconds(300);
    static constexpr Duration kDrainBudget = std::chrono::seconds(2);

    // The service operations of the API facade; each completes only when the service took
    // the whole payload (ClientObservationError otherwise).
    struct Sender {
        std::function<QCoro::Task<Json>(Json body)> sendEvents;
        std::function<QCoro::Task<Json>(Json body)> sendEvent;
        std::function<QCoro::Task<Json>(Json body)> sendPreAuthEvent;
    };

    struct Dependencies {
        Sender sender;
        OperationalErrorOutbox* outbox = nullptr;
        ConnectionSessionTracker* sessions = nullptr;
        // The device manager's current device identifier ("" when none) and signed-in user.
        std::function<QString()> deviceId;
        std::function<std::optional<QString>()> userId;
        // The core's recent flows as JSON text (KilnCoreService.fetchRecentFlowsJson).
        std::function<Future<std::optional<QString>>(int limit)> recentFlows;
        // Uniform in [0, 1), for the jitter of the retry schedule.
        std::function<double()> random;
    };

    static EventReportService& instance();
    explicit EventReportService(Dependencies deps);
    ~EventReportService();
    EventReportService(const EventReportService&) = delete;
    EventReportService& operator=(const EventReportService&) = delete;

    // The new event's identifier; "" when anything failed. Never fails.
    Future<QString> recordEvent(Json eventData, TelemetryEventType type, bool realtime, std::optional<EventLevel> level = {});
    // One batch from the buffer, if possible. Never fails.
    Future<void> flush();

    // An operational error event; the answer of recordOperationalEvent.
    Future<bool> reportError(const QString& context, const QString& errorType, const QString& message, const QString& traceId,
        const std::optional<QString>& eventId = {}, const QString& source = QStringLiteral("error_display"), const Json& details = Json());
    // Up to 8 recent flows of the core reduced to their identifying keys; closed at or after
    // since when given. Never fails.
    Future<Json> recentFlowsForTelemetry(const std::optional<QDateTime>& since = {});

    // True when the event was persisted; false when the outbox refused it as invalid or
    // could not persist it (it is then still sent from memory while the process runs).
    Future<bool> recordOperationalEvent(Json event, bool replayNow = true);
    Future<void> replayOperationalOutbox();
    // Resets the retry schedule and starts a replay without waiting for it.
    void start();
    Future<void> resetForAccountBoundary();
    // True when everything was delivered within 2 s.
    Future<bool> drainForAccountBoundary();

    // type must be one of the four connection-session types (ArgumentError "eventType").
    Future<void> reportConnectionSession(
        TelemetryEventType type, const QString& outcome, std::shared_ptr<ConnectionSession> session, ConnectionSessionReport report = {});
    Future<void> recordAccountBoundaryGap(
        bool flowIncomplete, bool lifecycleIncomplete, const QString& reason, std::shared_ptr<ConnectionSession> session);

    // Installed by the idle policies; a value above 1 stretches the retry delays.
    std::function<int()> retryDelayMultiplier;

    // State, for diagnostics and tests.
    int bufferSize() const { return int(m_buffer.size()); }
    int inFlightSize() const { return m_inFlight ? int(m_inFlight->size()) : 0; }
    int failureCycle() const { return m_failureCycle; }
    int backoffTicks() const { return m_backoffTicks; }
    int memoryQueueSize() const { return int(m_memory.size()); }
    // Event id -> stored form, oldest first.
    const Json& memoryQueue() const { return m_memory; }
    qint64 memoryDropCount() const { return m_memoryDrops; }
    // Events the service rejected permanently and that were set aside unsent.
    qint64 permanentlyRejectedCount() const { return m_permanentlyRejected; }
    int retryStep() const { return m_retryStep; }
    bool retryArmed() const { return m_retryTimer.isActive(); }

private:
    using EventPtr = std::shared_ptr<const TelemetryEvent>;
    enum class Upload { delivered, failed, permanentlyRejected };
    enum class Disposition { preAuth, discardWrongAccount, waitForAccount, authenticated };

    TelemetryEvent newEvent(TelemetryEventType type, Json data, std::optional<EventLevel> level) const;
    QCoro::Task<QString> recordEventTask(Json eventData, TelemetryEventType type, bool realtime, std::optional<EventLevel> level);
    QCoro::Task<void> flushTask();
    QCoro::Task<Upload> uploadBatch(std::vector<EventPtr> batch);
    QCoro::Task<bool> uploadSingle(TelemetryEvent event);
    QCoro::Task<bool> reportErrorTask(
        QString context, QString errorType, QString message, QString traceId, std::optional<QString> eventId, QString source, Json details);
    QCoro::Task<Json> recentFlowsTask(std::optional<QDateTime> since);
    QCoro::Task<bool> recordOperationalTask(Json event, bool replayNow);
    QCoro::Task<void> replayTask();
    QCoro::Task<Upload> uploadOperational(Json event, bool preAuth);
    QCoro::Task<void> resetTask();
    QCoro::Task<bool> drainedBy(Duration deadline);
    QCoro::Task<void> reportSessionTask(
        TelemetryEventType type, QString outcome, std::shared_ptr<ConnectionSession> session, ConnectionSessionReport report);
    QCoro::Task<void> retryFired(quint64 generation);
    static Disposition dispositionOf(const Json& event, const std::optional<QString>& user);

    void resetRetrySchedule();
    void armRetry(quint64 generation);

    Dependencies m_deps;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    // Buffered path.
    std::deque<EventPtr> m_buffer;
    std::optional<std::vector<EventPtr>> m_inFlight;
    bool m_flushing = false;
    quint64 m_flushGeneration = 0;
    int m_failureCycle = 0;
    int m_backoffTicks = 0;
    TimerHandle m_flushTimer;

    // Operational path.
    Json m_memory = Json::object(); // event id -> stored form, oldest first
    qint64 m_memoryDrops = 0;
    qint64 m_permanentlyRejected = 0;
    quint64 m_outboxGeneration = 0;
    bool m_replaying = false;
    int m_retryStep = 0;
    quint64 m_retryGeneration = 0;
    TimerHandle m_retryTimer;
};
