#pragma once

// The durable journal of operational events ("operational-error-outbox.log.enc" in the log
// directory): one sealed "twlog1" line per record, version 2 put and ack records (version 1
// records are still read), the pending set being what replaying the records leaves. Limits:
// 256 pending events, events of at most 16 KiB, a file over 8 MiB set aside when read, and
// compaction through ".tmp"/".bak" once the file reaches 1 MiB.
//
// Threads: main thread. The file work of every operation (reading, appending, compacting,
// each fsync) runs on one ordered worker, in call order; a failed operation does not hold up
// the next. An operation waits on the main thread only for the log key, and the end of the
// application waits until the work already handed to the worker is on disk.

#include "app/log/sealed_file_access.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"
#include "app/runtime/ordered_worker.h"
#include "app/runtime/serial_lock.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class OperationalErrorOutbox {
public:
    static constexpr int kMaxPending = 256;
    static constexpr qint64 kHardSizeLimit = 8 * 1024 * 1024;
    static constexpr qint64 kCompactionSize = 1024 * 1024;
    static constexpr int kMaxEventBytes = 16384;
    static constexpr char kFileName[] = "operational-error-outbox.log.enc";

    // The 32-byte log key, or none when it cannot be had now.
    using KeySource = SealedFileAccess::KeySource;

    // path: where the file lives; by default the log directory's file.
    explicit OperationalErrorOutbox(KeySource key, std::optional<QString> path = {});
    // Over the error journal's key.
    static OperationalErrorOutbox& instance();

    // Fails with ArgumentError (before anything is queued) for an invalid event, with
    // AppError("outbox_full") when 256 other events are pending.
    Future<void> put(const Json& event);
    // ArgumentError naming "eventId" when it is not a safe identifier.
    Future<void> ack(const QString& eventId);
    // The first limit (1..100) pending events, in order.
    Future<std::vector<Json>> readPending(int limit);
    // Deletes the file, its ".tmp" and its ".bak".
    Future<void> clear();

    // The checked deep copy of an event in stored form; ArgumentError naming the offending key
    // ("event.trace_id", "event.event_type", "event.event_id") or for its size.
    static Json validateOperationalEvent(const Json& event);
    // "legacy-" and 48 hex digits of SHA-256 over the legacy label, the trace id and the type.
    static QString legacyOutboxEventId(const QString& traceId, const QString& eventType);

    // The file's path, none when the log directory cannot be had.
    std::optional<QString> filePath();

    // Blocks until the file work of the operations started so far has run, those still
    // waiting for the key excepted. The process's outbox does this at the end of the application.
    void waitForFileWork() { m_files.waitUntilIdle(); }

private:
    // Hands work to the ordered worker once the key and the path are known; the chain keeps
    // that hand-over in call order and holds each operation only until its work is queued.
    template <typename R> Future<R> onFile(std::function<R(const QString& path, const QByteArray& key)> work);
    QCoro::Task<void> queueOnFile(std::function<void(const QString& path, const QByteArray& key)> enqueue);

    SealedFileAccess m_file;
    SerialLock m_chain;
    OrderedWorker m_files;
};
