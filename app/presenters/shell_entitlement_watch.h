#pragma once

// The shell's side of the entitlement watch: whether the watch may run (capabilities, query
// route, the core's response validator), its baseline, its start with hooks bound to one scope
// (sequence, session generation, tenant), the revocation teardown it asks for (bounded
// disconnect, node list cleared, status text), and the tickets that tell a pending reconnect
// whether the connection authority it relied on still holds. Every hook of an older scope
// does nothing.
//
// Main thread.

#include "app/plans/entitlement_watch.h"
#include "app/plans/entitlement_watch_ticket.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class ConnectionLifecycle;
class ShellAccountData;
class TarnV2CoreApi;

class ShellEntitlementWatch : public QObject {
    Q_OBJECT
public:
    // The outcome of the bounded revocation teardown.
    struct TeardownReport {
        std::optional<QString> error;
        bool stillConnected = false;
    };

    struct Neighbours {
        ShellAccountData* account = nullptr;
        std::shared_ptr<TarnV2CoreApi> api;
        ConnectionLifecycle* lifecycle = nullptr; // default: the process's
        std::function<bool()> isShown;
        std::function<qint64()> sessionGeneration;
        std::function<QString()> tenantId;
        // How "user.entitlement.watch" would be routed: true for a generation-3 read; none when
        // the route selection fails.
        std::function<std::optional<bool>()> watchRoutedAsV3Read;
        // The core's response validator accepts a sample watch reply.
        std::function<bool()> validatorAccepts;
        // Tunnel.disconnect and Tunnel.isConnected.
        std::function<Future<bool>()> disconnect;
        std::function<Future<bool>()> isConnected;
        // After a revocation: the node caches and the shell's node list cleared, the status
        // set to error with the text (when the shell is shown).
        std::function<Future<void>(QString statusText)> revokedCleanup;
        // The shell's onLogout input.
        std::function<void()> onLogout;
        std::function<bool(const std::exception_ptr&)> isAuthInvalid;
        std::function<void(const QString&)> appLog;
        // For the watch: its clock and random source.
        EntitlementWatch::Neighbours watch;
    };

    static constexpr Duration kTeardownStepLimit = std::chrono::seconds(12);

    // Over the process's tunnel, route selection, core validator, tenant and session cache; the
    // shell adds isShown, revokedCleanup (beyond clearing the node caches) and onLogout.
    static Neighbours productionNeighbours(ShellAccountData& account, std::shared_ptr<TarnV2CoreApi> api);
    // The sample reply the core's validator is asked about.
    static QString validatorProbeEnvelope();

    explicit ShellEntitlementWatch(Neighbours neighbours, QObject* parent = nullptr);
    ~ShellEntitlementWatch() override;

    Future<EntitlementWatchTicket> startEntitlementWatch();
    // The tenant-switch reset, then a start while the shell is shown.
    Future<EntitlementWatchTicket> restartEntitlementWatch();
    // Teardown generation advanced, scope and account state reset, the watch reset.
    void resetForAirportSwitch();
    bool allows(const EntitlementWatchTicket& ticket) const;

    EntitlementWatch* watch() const { return m_watch.get(); }

    // Opens a connection teardown, disconnects and asks whether still connected (each within
    // 12 s; a failure or time-out counts as still connected), runs cleanup whatever happened
    // and ends the teardown.
    static QCoro::Task<TeardownReport> runBoundedTeardown(ConnectionLifecycle& lifecycle, std::function<Future<bool>()> disconnect,
        std::function<Future<bool>()> isConnected, std::function<Future<void>()> cleanup, Clock& clock);

private:
    QCoro::Task<EntitlementWatchTicket> start();
    QCoro::Task<std::optional<qint64>> loadBaseline(EntitlementWatchScope scope);
    QCoro::Task<EntitlementRefreshResult> applySnapshot(EntitlementWatchScope scope, qint64 generation, EntitlementAccessState state);
    QCoro::Task<void> revocationTeardown(EntitlementWatchScope scope, EntitlementWatchReply reply);
    QCoro::Task<void> sessionInvalid(EntitlementWatchScope scope);
    EntitlementWatch::Hooks hooksFor(const EntitlementWatchScope& scope);
    bool isCurrent(const EntitlementWatchScope& scope) const;
    EntitlementWatchTicket ticketFor(const EntitlementWatchScope& scope) const;
    void advanceTeardownGeneration();
    ConnectionLifecycle& lifecycle() const;
    void log(const QString& line) const;

    Neighbours m_n;
    std::unique_ptr<EntitlementWatch> m_watch;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
