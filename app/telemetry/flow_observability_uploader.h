#pragma once

// Carries the core's flow close summaries to the service: fetches up to 200 at a time, keeps
// each batch in the flow observability outbox before sending it, records the service's
// acknowledgement there and then tells the core which records are done. Runs on a jittered
// one-shot timer (90 s plus 0 to 120 s), a short retry (0.5 to 3 s) after a run that left
// work, after each disconnect and after a failed connection; drains before logout and drops
// another account's undelivered records unsent.
//
// Threads: main thread. Upload runs never overlap; the epoch, advanced by reset(), stops
// work begun before it at its next check.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class FlowObservabilityOutbox;

// One batch in memory; toMap() is the outbox's pending batch.
struct FlowBatch {
    QString payloadId;
    Json events = Json::array();
    QStringList flowIds;
    QStringList recordKeys;
    qint64 pendingTotal = 0;
    qint64 ringDroppedTotal = 0;
    bool exactAckSupported = false;
    Json source = Json::object();
    QString accountScope;

    Json toMap() const;
};

struct FlowAckResult {
    qint64 accepted = 0;
    qint64 rejected = 0;
};

class FlowObservabilityUploader {
public:
    // The core's pending-flow document as JSON text, or none.
    using Fetch = std::function<std::optional<QString>(int limit)>;
    // True when the core dropped those records.
    using Acknowledge = std::function<bool(const QStringList& keys)>;

    static constexpr int kBatchLimit = 200;
    static constexpr int kMaxPasses = 8;
    static constexpr int kMaxAcknowledgedKeys = 4096;
    static constexpr qint64 kMaxPayloadBytes = 524288;
    static constexpr Duration kBoundaryBudget = std::chrono::seconds(2);

    struct Dependencies {
        FlowObservabilityOutbox* outbox = nullptr;
        // TarnV2Api.sendFlowEvents: the reply once the service acknowledged it terminally.
        std::function<QCoro::Task<Json>(Json payload)> sendFlowEvents;
        // currentFlowAccountScope: none while nobody is signed in.
        std::function<std::optional<QString>()> currentScope;
        // A whole number uniform in 0..bound (secure random in production).
        std::function<qint64(qint64 bound)> random;
        QString appVersion;
        QString platform;
    };

    static FlowObservabilityUploader& instance();
    explicit FlowObservabilityUploader(Dependencies deps);
    ~FlowObservabilityUploader();
    FlowObservabilityUploader(const FlowObservabilityUploader&) = delete;
    FlowObservabilityUploader& operator=(const FlowObservabilityUploader&) = delete;

    Future<void> attach(Acknowledge acknowledge, Fetch fetch, const QString& coreVersion);
    // Never fails.
    Future<void> upload();
    // A run now and another 2 s later.
    void nudge();
    Future<bool> flushBeforeAccountBoundary();
    Future<void> reset();

    // The current account scope: the bound user and the airport (default tenant when none).
    static std::optional<QString> currentFlowAccountScope(const std::optional<QString>& userId, const std::optional<QString>& airportId);
    static Json flowIngestPayload(const FlowBatch& batch);
    static std::optional<FlowAckResult> checkFlowDisposition(const Json& reply, qint64 events);

    // State, for diagnostics and tests.
    bool uploading() const { return m_uploading; }
    bool disabled() const { return m_disabled; }
    bool hasInFlight() const { return m_inFlight.has_value(); }
    const QStringList& acknowledgedKeys() const { return m_acked; }
    bool periodicArmed() const { return m_periodic.isActive(); }
    bool retryArmed() const { return m_retry.isActive(); }
    quint64 epoch() const { return m_epoch; }

private:
    QCoro::Task<void> attachTask(Acknowledge acknowledge, Fetch fetch, QString coreVersion);
    QCoro::Task<void> uploadTask();
    QCoro::Task<bool> runPasses(quint64 epoch, bool& retry);
    QCoro::Task<bool> restore(quint64 epoch);
    QCoro::Task<bool> discardCoreBacklog(quint64 epoch, Fetch fetch, Acknowledge acknowledge);
    QCoro::Task<bool> isDrained(Duration deadline);
    QCoro::Task<void> resetTask();
    bool pushCoreAcknowledgements(quint64 epoch);
    std::optional<FlowBatch> buildBatch(const std::optional<QString>& text, const QString& scope) const;
    FlowBatch flowBatchFromPending(const Json& pending) const;
    Json flowSource() const;
    void addAcknowledged(const QStringList& keys);
    void armPeriodic();
    void armRetry();

    Dependencies m_deps;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    Fetch m_fetch;
    Acknowledge m_acknowledge;
    std::shared_ptr<int> m_fetchIdentity; // changes whenever m_fetch is set
    QString m_coreVersion;
    bool m_uploading = false;
    bool m_restored = false;
    bool m_disabled = false;
    quint64 m_epoch = 0;
    std::optional<FlowBatch> m_inFlight;
    QStringList m_acked;
    TimerHandle m_periodic, m_retry, m_nudge;
    std::optional<Future<void>> m_resetting;
};
