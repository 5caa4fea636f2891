#pragma once

// The process-wide record of what secure storage did to stored state: its published key
// state, the last 16 distinct short notes, the one-line summary that start-up marks and
// crash records carry, and the hook that delivers stored diagnostic events. Notes name
// entries, reasons, classes and counts only, never values or keys.
//
// Threads: main thread only. Breadcrumbs are added synchronously from note() and
// setKeyState(); the flush hook runs synchronously from installSink().

#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class StorageDiagnostics {
public:
    static constexpr int kNoteLimit = 16;
    static constexpr int kSummaryLimit = 200;
    static constexpr int kCrashSummaryLimit = 500;

    // Delivers one stored event; true lets the store drop it from its outbox.
    using Sink = std::function<Future<bool>(const Json& event)>;
    // Adds a breadcrumb of category "storage" at warning level.
    using BreadcrumbAdder = std::function<void(const QString& message)>;

    explicit StorageDiagnostics(BreadcrumbAdder breadcrumbs = {});
    // Adds its breadcrumbs to the process's trail.
    static StorageDiagnostics& instance();

    // Counts a note; true (and a breadcrumb) only when it is not among the kept notes.
    bool note(const QString& text);
    void setKeyState(const QString& host, const QString& id, const QString& kr, const QString& launch, int lk, const QString& lock,
        const QString& mode, const QString& pin);
    // The quarantine counter, then raised by one.
    int nextQuarantineSeq() { return m_quarantines++; }

    QString summaryLine() const;
    QString crashSummary() const;
    bool hasState() const { return m_present || !m_notes.isEmpty(); }

    // The sink, and the flush the store installs so events stored before go out.
    void installSink(Sink sink);
    const Sink& sink() const { return m_sink; }
    void setFlushHook(std::function<void()> hook) { m_flushHook = std::move(hook); }

    QStringList notes() const { return m_notes; }
    int noteCount(const QString& text) const { return m_counts.value(text); }
    QString mode() const { return m_mode; }
    QString lock() const { return m_lock; }

private:
    BreadcrumbAdder m_breadcrumbs;
    QString m_mode = QStringLiteral("uninitialized");
    QString m_id = QStringLiteral("-");
    QString m_kr = QStringLiteral("-");
    int m_lk = 0;
    int m_quarantines = 0;
    QString m_lock = QStringLiteral("-");
    QString m_host = QStringLiteral("-");
    QString m_pin = QStringLiteral("-");
    QString m_launch = QStringLiteral("-");
    bool m_present = false;
    std::optional<QString> m_lastAbnormal;
    QStringList m_notes;
    QHash<QString, int> m_counts;
    Sink m_sink;
    std::function<void()> m_flushHook;
};

// Installs the sink of the process's diagnostics; runs the store's flush when it set one.
void installStorageDiagnosticsHook(StorageDiagnostics::Sink sink);
