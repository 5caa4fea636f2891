#pragma once

// The durable half of flow telemetry ("flow-observability-outbox.enc" in the log directory):
// one sealed "twlog1" record holding at most one batch that awaits the service's
// acknowledgement, the record keys the service already acknowledged (the newest 4096) and
// the account scope all of it belongs to. Every change rewrites the file through ".tmp" and
// ".bak". A file that no longer opens under the current log key (the key was replaced) is set
// aside as "<file>.unreadable.<ms>" and the outbox starts empty.
//
// Threads: main thread. Operations run one after another in call order; checks made at call
// time fail the call before it is queued.

#include "app/log/sealed_file_access.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"
#include "app/runtime/serial_lock.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

struct FlowOutboxState {
    std::optional<Json> pending;
    QStringList keys; // acknowledged record keys, oldest first
    std::optional<QString> scope;

    bool empty() const { return !pending && keys.isEmpty() && !scope; }
};

class FlowObservabilityOutbox {
public:
    static constexpr char kFileName[] = "flow-observability-outbox.enc";
    static constexpr char kLegacyScope[] = "legacy-unscoped";
    static constexpr int kMaxEvents = 200;
    static constexpr int kMaxKeys = 4096;
    static constexpr qint64 kMaxBatchBytes = 614400;
    static constexpr qint64 kMaxDocumentBytes = 1048576;
    static constexpr qint64 kHardFileBytes = 2097152;

    using KeySource = SealedFileAccess::KeySource;

    explicit FlowObservabilityOutbox(KeySource key, std::optional<QString> path = {});
    static FlowObservabilityOutbox& instance();

    Future<FlowOutboxState> load();
    Future<void> storePending(const Json& batch);
    Future<void> acknowledgePending(const QString& payloadId);
    Future<void> replacePending(const QString& oldPayloadId, const Json& batch);
    Future<void> clear();

    // A copy of the batch with "record_keys" set to the computed keys; ArgumentError naming
    // the offending member otherwise.
    static Json validatePendingFlowBatch(const Json& batch);

    static bool isFlowId(const QString& text);
    static bool isFlowRecordKey(const QString& text);
    static bool isValidPayloadId(const QString& text);
    static bool isAccountScopeId(const QString& text);
    // The first 32 hex digits of SHA-256 over the scope label, the airport id and the user id.
    static QString flowAccountScope(const QString& airportId, const QString& userId);
    // The revision of a record ("record_revision" 1..4294967295, else 1).
    static qint64 revisionOf(const Json& value);

    std::optional<QString> filePath();

private:
    QCoro::Task<FlowOutboxState> loadTask();
    QCoro::Task<void> storeTask(Json batch);
    QCoro::Task<void> acknowledgeTask(QString payloadId);
    QCoro::Task<void> replaceTask(QString oldPayloadId, Json batch);
    QCoro::Task<void> clearTask();
    void writeState(
        const std::optional<Json>& pending, const QStringList& keys, const std::optional<QString>& scope, const QByteArray& key);

    SealedFileAccess m_file;
    SerialLock m_chain;
};
