/*
 * Connects to the last-used node at launch through a chain of coroutines that keep asking whether
 * they may go on. run takes a ticket and folds it into the caller's permit, runHolding decides
 * whether a session is begun, and afterBegin resolves the node and hands a connect callback to
 * runGuardedConnect. The result travels back up as an outcome text. The ticket is process-wide
 * state, so a newer run or a user's connect can end this one from outside while it waits.
 */
#include "app/connection/startup_auto_connect.h"

#include "app/log/connection_session_tracker.h"
#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"

#include <algorithm>

namespace {

// Shared by the permit checks in afterBegin and by a guarded connect that gave up, so the session
// ends with one outcome text wherever the run was overtaken.
const QString superseded = QStringLiteral("startup_auto_connect_superseded");

// The process's start-up auto-connect ticket: each run takes a new one, a user's connect
// drops it, and a run whose ticket is no longer the pending one stops.
struct Tickets {
    // Only grows, so an old run cannot mistake a later ticket for its own.
    qint64 counter = 0;
    std::optional<qint64> pending;
};
Tickets& tickets()
{
    static Tickets t;
    return t;
}

} // namespace

void StartupAutoConnect::supersedeStartupAutoConnect()
{
    // Nothing is cancelled here: an empty pending value equals no ticket, so a waiting run finds
    // out when it next asks its permit.
    tickets().pending.reset();
}

StartupAutoConnect::StartupAutoConnect(Neighbours neighbours)
    : m_n(std::move(neighbours))
{
}

QString StartupAutoConnect::tunnelModeText(TunnelMode mode)
{
    switch (mode) {
    case TunnelMode::proxyOnly:
        return QStringLiteral("proxy_only");
    case TunnelMode::tun:
        return QStringLiteral("tun");
    case TunnelMode::systemProxy:
        break;
    }
    return QStringLiteral("system_proxy");
}

// Returns the outcome so that a caller can fail the session and answer the same text in one
// expression; whether the session was still pending is ignored.
QString StartupAutoConnect::failWith(const std::shared_ptr<ConnectionSession>& session, const QString& outcome)
{
    m_n.fail(session, outcome);
    return outcome;
}

QCoro::Task<std::optional<QString>> StartupAutoConnect::run(std::function<bool()> permit)
{
    Tickets& t = tickets();
    const qint64 ticket = ++t.counter;
    t.pending = ticket;
    // The ticket is compared first, so a superseded run no longer asks the caller's permit. With
    // ticket 1 waiting, a second run sets pending to 2 and this answers false for the first.
    const std::function<bool()> permitValid = [permit = std::move(permit), ticket] { return tickets().pending == ticket && permit(); };
    auto running = runHolding(permitValid);
    std::optional<QString> outcome = co_await std::move(running);
    // A run clears only its own ticket: when run 2 started while run 1 was waiting, pending is 2
    // and must survive the end of run 1.
    if (tickets().pending == ticket)
        tickets().pending.reset();
    co_return outcome;
}

QCoro::Task<std::optional<QString>> StartupAutoConnect::runHolding(std::function<bool()> permitValid)
{
    const std::optional<QString> last = m_n.lastUsedNode();
    // These exits and the kill switch one come before a session exists, so they report nothing and
    // answer no outcome.
    if (!permitValid() || !m_n.autoConnectOn() || !last || last->isEmpty())
        co_return std::nullopt;
    if (m_n.killSwitchEngaged())
        co_return std::nullopt;
    const RouteMode mode = m_n.globalRoute() ? RouteMode::global : RouteMode::rule;
    std::shared_ptr<ConnectionSession> session = m_n.sessions->begin(m_n.platform, routeModeName(mode), tunnelModeText(m_n.tunnelMode()));
    // Spawned rather than awaited, so the connect does not wait for the start report.
    spawn(m_n.report(session, TelemetryEventType::connectionSessionStart, QStringLiteral("startup_auto_connect")),
        QStringLiteral("auto-connect session start"));
    try {
        auto connecting = afterBegin(session, permitValid, *last, mode);
        std::optional<QString> outcome = co_await std::move(connecting);
        co_return outcome;
    } catch (...) {
        // Errors from afterBegin end here, among them a connect error rethrown by
        // runGuardedConnect. The caller gets a fixed outcome instead of an exception.
        const QString text = describeException(std::current_exception());
        failWith(session, QStringLiteral("startup_auto_connect_exception"));
        consolePrint(QStringLiteral("[AuthGate] Auto-connect on launch failed (non-fatal): ") + text);
        co_return std::optional<QString>(QStringLiteral("startup_auto_connect_exception"));
    }
}

QCoro::Task<std::optional<QString>> StartupAutoConnect::afterBegin(
    std::shared_ptr<ConnectionSession> session, std::function<bool()> permitValid, QString nodeName, RouteMode mode)
{
    const Future<QList<ServerNode>> loading = m_n.fetchNodes();
    const QList<ServerNode> nodes = co_await loading;
    if (!permitValid())
        co_return std::optional<QString>(failWith(session, superseded));
    // The recovery gets the same list the node is looked up in below. Its failure is handled
    // before the permit is asked again, so a blocked recovery is reported even if the permit ended
    // meanwhile.
    const Future<bool> recovery = m_n.egressRecovery(nodes);
    const bool recovered = co_await recovery;
    if (!recovered) {
        consolePrint(QStringLiteral("[AuthGate] Auto-connect blocked: transactional egress startup recovery is unresolved"));
        co_return std::optional<QString>(failWith(session, QStringLiteral("startup_egress_recovery_blocked")));
    }
    if (!permitValid())
        co_return std::optional<QString>(failWith(session, superseded));
    // The first node with exactly the stored name is taken; a renamed or removed node ends the run
    // with its own outcome.
    const auto found = std::find_if(nodes.begin(), nodes.end(), [&](const ServerNode& n) { return n.name() == nodeName; });
    if (found == nodes.end())
        co_return std::optional<QString>(failWith(session, QStringLiteral("startup_last_node_missing")));
    const ServerNode node = *found;
    if (!m_n.sessions->attachNode(session, ConnectionSessionTracker::NodeFacts::of(node)))
        co_return std::nullopt;
    // A tunnel that came up during the waits above is kept, and the session begun for this run is
    // failed instead.
    if (m_n.tunnelConnected())
        co_return std::optional<QString>(failWith(session, QStringLiteral("startup_already_connected")));
    if (!permitValid())
        co_return std::optional<QString>(failWith(session, superseded));
    consolePrint(QStringLiteral("[AuthGate] Auto-connecting to last-used node \"") + node.name() + QStringLiteral("\" on launch"));
    const QString sessionId = session->id;
    // Built here but called only in runGuardedConnect, after the probe and the preflight; the node
    // and the session id are captured by value for that later call.
    std::function<Future<bool>()> connect = [this, node, sessionId, mode] { return m_n.connect(node, sessionId, mode); };
    auto guarded = runGuardedConnect(permitValid, std::move(connect));
    const std::optional<bool> connected = co_await std::move(guarded);
    // Empty means the permit ended before the connect started, false that the connect ran without
    // success; only true goes on to the promotion.
    if (!connected)
        co_return std::optional<QString>(failWith(session, superseded));
    if (!*connected)
        co_return std::optional<QString>(failWith(session, QStringLiteral("startup_auto_connect_failed")));
    // A session replaced by the promotion has its end reported, and that report awaited, before
    // the new session is reported connected.
    const std::shared_ptr<ConnectionSession> previous = m_n.sessions->promote(session);
    if (previous) {
        const Future<void> ended
            = m_n.report(previous, TelemetryEventType::connectionSessionEnded, QStringLiteral("replaced_by_startup_auto_connect"));
        co_await ended;
    }
    const Future<void> up = m_n.report(session, TelemetryEventType::connectionSessionConnected, QStringLiteral("startup_auto_connect"));
    co_await up;
    co_return std::optional<QString>(QStringLiteral("startup_auto_connect"));
}

QCoro::Task<bool> StartupAutoConnect::probeBusy()
{
    try {
        const Future<bool> bounded = withTimeout(m_n.busyProbe(), busyProbeLimit, *m_n.clock);
        co_return co_await bounded;
    } catch (...) {
        co_return true; // a failed or late probe counts as busy
    }
}

QCoro::Task<std::optional<bool>> StartupAutoConnect::runGuardedConnect(
    std::function<bool()> permitValid, std::function<Future<bool>()> connect)
{
    // The probe comes first because the preflight takes its answer.
    auto probing = probeBusy();
    const bool busy = co_await std::move(probing);
    if (!permitValid())
        co_return std::nullopt;
    try {
        const Future<void> preflight = m_n.connectPreflight(busy);
        co_await preflight;
    } catch (...) {
        // The preflight only prepares the entry pool; the connect goes on without it.
    }
    if (!permitValid())
        co_return std::nullopt;
    m_n.setTunnelActive(true);
    if (!permitValid())
        co_return std::nullopt;
    // The error is kept because a handler cannot co_await, and the tunnel-active flag has to be
    // settled by a new probe before the error goes on.
    std::exception_ptr failure;
    bool connected = false;
    try {
        const Future<bool> running = connect();
        connected = co_await running;
    } catch (...) {
        failure = std::current_exception();
    }
    // The flag follows the probe and not the connect's answer: a tunnel found idle after a failure
    // lowers it, a busy one keeps it up. The permit is asked again after the probe, since a run
    // overtaken meanwhile must not overwrite the flag.
    if (permitValid()) {
        auto again = probeBusy();
        const bool stillBusy = co_await std::move(again);
        if (permitValid())
            m_n.setTunnelActive(stillBusy);
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return connected;
}
