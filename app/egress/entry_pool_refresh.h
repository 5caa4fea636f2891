#pragma once

// The document side of the entry pool: refreshes, rechecks of the network, the version signal
// and the probe reports. It owns the network generation and the recheck sequence that make a
// late result stale, the refresh and recheck in flight (a second caller joins them), the page
// cache of the last paged fetch, and the recheck outcome and busy flag the panel shows.
//
// Threads: main thread; a fetched set is parsed, and its cache record encoded, on a worker.
// Part of the EntryPool (entry_pool.h), which outlives it.

#include "app/egress/entry_network.h"
#include "app/egress/entry_pool_types.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <map>
#include <optional>

class EntryPool;

class EntryPoolRefresh {
public:
    // The generations a refresh started under; its result counts only while they hold.
    struct Captured {
        int scopeGeneration = 0;
        int networkGeneration = 0;
        int recheckSequence = 0;
        std::optional<QString> scope;
    };

    explicit EntryPoolRefresh(EntryPool& pool);
    EntryPoolRefresh(const EntryPoolRefresh&) = delete;
    EntryPoolRefresh& operator=(const EntryPoolRefresh&) = delete;

    // A version other than the known one starts a "version-header" recheck.
    void onVersionHeader(const QString& version);
    // Reasons: "foreground", "timer", "network-change", "subscription", "version-header".
    // True when the set changed.
    Future<bool> recheck(const QString& reason);
    Future<void> recheckForSubscription();
    // Asks the service to look at the network again (manual: the panel; else the preflight).
    Future<EntryNetworkRecheckResult> networkRecheck(bool manual, std::optional<bool> tunnelActive = std::nullopt);
    void setTunnelActive(bool active);
    bool tunnelActive() const { return m_tunnelActive; }
    Future<void> reportProbes();

    const std::optional<EntryNetworkRecheckResult>& outcome() const { return m_outcome; }
    bool busy() const { return m_busy; }
    int networkGeneration() const { return m_networkGeneration; }
    int recheckSequence() const { return m_recheckSequence; }
    bool refreshInFlight() const { return m_inFlightRefresh.has_value(); }
    bool recheckInFlight() const { return m_inFlightRecheck.has_value(); }
    bool automaticRecheckInFlight() const { return m_inFlightRecheck && !m_inFlightRecheck->manual; }
    bool isRefreshCurrent(int scopeGeneration, int networkGeneration, int recheckSequence, const std::optional<QString>& scope);

    // The scope changed or the account logged out: everything in flight is stale, the page
    // cache goes, the outcome and busy flag clear.
    void reset();
    // Another network: what runs now is stale and a refresh in flight can no longer be joined.
    void networkChanged();
    // The recheck in flight no longer counts; the panel stops waiting for it.
    void dropRecheck();
    void clearOutcome() { setOutcome(std::nullopt); }

private:
    struct InFlightRefresh {
        Future<EntryRefreshOutcome> outcome;
        std::optional<int> networkGeneration; // none: no longer joinable
        quint64 serial = 0;
    };
    struct InFlightRecheck {
        Future<EntryNetworkRecheckResult> result;
        bool manual = false;
        quint64 serial = 0;
    };

    Captured capture() const;
    bool isCurrent(const Captured& c) { return isRefreshCurrent(c.scopeGeneration, c.networkGeneration, c.recheckSequence, c.scope); }
    EntryNetworkRequest newRequest(bool recheck);
    void setBusy(bool busy);
    void setOutcome(std::optional<EntryNetworkRecheckResult> outcome);
    QCoro::Task<bool> recheckTask(QString reason);
    QCoro::Task<EntryRefreshOutcome> refresh(
        Captured captured, bool forceFull, QString reason, EntryNetworkRequest request, bool preflightFillAllowed);
    QCoro::Task<EntryNetworkRecheckResult> networkRecheckTask(bool manual, EntryNetworkRequest request, Captured captured, quint64 serial);
    EntryNetworkRecheckResult recheckOutcomeOf(const EntryRefreshOutcome& outcome, const EntryNetworkRequest& request) const;
    // A refresh sending its queued reports fetches anyway: the reply's version needs no recheck.
    QCoro::Task<void> reportProbesTask(bool withinRefresh);
    void persistSnapshot(const Captured& captured);

    EntryPool& m_pool;
    int m_networkGeneration = 0;
    int m_recheckSequence = 0;
    bool m_tunnelActive = true;
    std::optional<InFlightRefresh> m_inFlightRefresh;
    std::optional<InFlightRecheck> m_inFlightRecheck;
    quint64 m_flightSerial = 0;
    quint64 m_requestCounter = 0;
    // The last successful paged fetch's pages by cursor.
    std::map<qint64, Json> m_pageCache;
    std::optional<EntryNetworkRecheckResult> m_outcome;
    bool m_busy = false;
};
