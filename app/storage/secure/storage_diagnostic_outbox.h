#pragma once

// Storage diagnostic events: a reason and a few fields, kept in a persistent outbox in the
// preferences file ("storage_meta_v1_diag_outbox", at most 32, oldest dropped) and handed
// to the diagnostics sink later, in the order they were stored. At most once per reason
// per process run and per UTC day, and at most 12 new reasons per UTC day
// ("storage_meta_v1_nonfatal_days").
//
// Threads: main thread only. Outbox changes run under the store's write lock; delivery to
// the sink runs outside it, one event at a time. Only one flush runs at a time.

#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QSet>
#include <QString>

class SecureStoreCore;

class StorageDiagnosticOutbox {
public:
    static constexpr int kOutboxLimit = 32;
    static constexpr int kReasonsPerDay = 12;
    static constexpr char kOutboxKey[] = "storage_meta_v1_diag_outbox";
    static constexpr char kDaysKey[] = "storage_meta_v1_nonfatal_days";

    explicit StorageDiagnosticOutbox(SecureStoreCore& core);

    // True when the event was stored. Never fails.
    Future<bool> reportDiagnostic(const QString& reason, const Json& fields = Json::object());
    // Delivers stored events while a sink is installed, the post-ready housekeeping has
    // finished and the store is not locked. Never fails.
    Future<void> flush();
    QList<Json> readOutbox() const;

    // The event as stored: {"id", "reason", "fields", "launch_id", "event_time_utc", "app_version"}.
    Json buildEvent(const QString& reason, const Json& fields) const;
    // Texts, numbers and booleans kept; nulls dropped; lists as lists of texts; anything
    // else as its text form.
    static Json normaliseFields(const Json& fields);

private:
    QCoro::Task<bool> reportTask(QString reason, Json fields);
    QCoro::Task<void> flushTask();
    QCoro::Task<void> removeDelivered(Json id);

    SecureStoreCore& m_core;
    QSet<QString> m_reasonsUsed;
    bool m_flushing = false;
    bool m_flushAgain = false;
};
