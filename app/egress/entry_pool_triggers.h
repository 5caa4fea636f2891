#pragma once

// When the entry pool fetches again (resume, the 600 s timer, network changes), and the
// network hint with its dismissals. It owns the timers, the hint shown, the hints dismissed
// for the scope (kept in storage) and the hints already shown on this network.
//
// Threads: main thread. Part of the EntryPool (entry_pool.h), which outlives it.

#include "app/egress/entry_network.h"
#include "app/egress/entry_pool_types.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QSet>
#include <QString>

#include <optional>

class EntryPool;

class EntryPoolTriggers {
public:
    explicit EntryPoolTriggers(EntryPool& pool);
    EntryPoolTriggers(const EntryPoolTriggers&) = delete;
    EntryPoolTriggers& operator=(const EntryPoolTriggers&) = delete;

    void onAppResumed();
    void onAppPaused();
    void onNetworkChanged();
    Future<void> dismissNetworkHint();
    const std::optional<EntryNetworkHint>& hint() const { return m_hint; }

    // The reply's hint is shown unless it was dismissed for the scope or shown on this network.
    void updateNetworkHint(const std::optional<EntryNetworkReply>& network, const EntryNetworkRequest& request);
    // Reads the scope's dismissed hints once; a read for another scope keeps nothing.
    QCoro::Task<void> restoreHintDismissals(int scopeGeneration, std::optional<QString> scope);
    // Another scope or a logout: the hint and what was dismissed and shown go.
    void forgetHints();
    void cancelNetworkChange() { m_networkChangeTimer.cancel(); }

private:
    void setHint(std::optional<EntryNetworkHint> hint);
    QString scopedKey(const QString& hintKey) const;
    QString shownKey(const QString& hintKey) const;

    EntryPool& m_pool;
    TimerHandle m_periodicTimer;
    bool m_periodicArmed = false;
    TimerHandle m_networkChangeTimer;
    std::optional<EntryNetworkHint> m_hint;
    QSet<QString> m_dismissedHints;
    bool m_dismissalsRestored = false;
    QSet<QString> m_shownHints;
};
