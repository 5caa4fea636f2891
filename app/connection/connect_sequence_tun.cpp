// The connect sequence's desktop TUN branch: the node prepared for the adapter, the refusals
// before anything starts, the start beside the health check, and the teardown of a start
// that failed.

#include "app/connection/connect_sequence.h"

#include "app/core/kiln_core_service.h"
#include "app/log/secure_logger.h"
#include "app/runtime/timeout.h"
#include "app/system_net/tun/desktop_tun_session.h"
#include "app/transport/name_resolver_service.h"

namespace {

bool connectSequenceTunIsIpLiteral(const QString& host)
{
    return NameResolverService::parseAddress(host).has_value();
}

bool connectSequenceTunIsIpv4Literal(const QString& host)
{
    const std::optional<QHostAddress> address = NameResolverService::parseAddress(host);
    return address && address->protocol() == QAbstractSocket::IPv4Protocol;
}

QString connectSequenceTunQuoted(const QString& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

} // namespace

QCoro::Task<ConnectSequence::TunPreparation> ConnectSequence::prepareTun(ServerNode node)
{
    KilnCoreService& core = *m_n.core;
    TunPreparation preparation;
    if (!m_n.tun) {
        core.setLastError(QStringLiteral("Desktop TUN is not available in this app version. Update the app and try again."));
        appLog(QStringLiteral("[KilnCore] Native desktop TUN requested, but current core has no TUN FFI"));
        co_return preparation;
    }
    preparation.fingerprint = core.controlPlaneFingerprint();
    preparation.startedAt = Clock::instance().monotonicNow();
    TunBypassAddresses& addresses = m_n.tun->addresses();
    // The node's host and the control plane resolve side by side.
    Future<ServerNode> preparing = toFuture(addresses.preResolveNodeForTun(node, TunnelMode::tun));
    Future<QStringList> controlPlane = toFuture(addresses.resolveInitialControlPlaneBypass());
    const ServerNode dialNode = co_await preparing;
    preparation.controlPlaneIps = co_await controlPlane;

    if (!connectSequenceTunIsIpLiteral(node.server()) && !connectSequenceTunIsIpLiteral(dialNode.server())) {
        core.setLastError(QStringLiteral("Cannot start TUN: failed to resolve node ") + connectSequenceTunQuoted(node.name())
            + QStringLiteral(" to an IP address. Try another node or check DNS."));
        appLog(QStringLiteral("[KilnCore] Desktop TUN refused unresolved proxy node ") + connectSequenceTunQuoted(node.name())
            + QStringLiteral("; avoiding kernel startup DNS stall"));
        co_return preparation;
    }
    if (!connectSequenceTunIsIpv4Literal(dialNode.server())) {
        core.setLastError(QStringLiteral("Cannot start Windows TUN: node ") + connectSequenceTunQuoted(node.name())
            + QStringLiteral(" has no IPv4 address for a bypass route."));
        co_return preparation;
    }
    preparation.dialNode = dialNode;
    co_return preparation;
}

Future<bool> ConnectSequence::startTun(
    const ServerNode& dialNode, int lifecycleGeneration, const TunPreparation& preparation, const std::optional<ServerNode>& publicLaneNode)
{
    PreparedControlPlaneBypass prepared { preparation.startedAt, preparation.controlPlaneIps, preparation.fingerprint };
    // A split session's public lane dials its own server, which the tunnel must leave out too.
    QStringList extra;
    if (publicLaneNode)
        extra.append(publicLaneNode->server().trimmed());
    return toFuture(m_n.tun->tun().startDesktopTun(dialNode, lifecycleGeneration, extra, std::move(prepared)));
}

QCoro::Task<bool> ConnectSequence::finishTunStart(Future<bool> start)
{
    KilnCoreService& core = *m_n.core;
    const bool up = co_await start;
    if (up) {
        // The core service's health poll and memory watchdog look at the adapter through this.
        core.markTunActive();
        co_return true;
    }
    core.cancelSessionTimers();
    try {
        Future<CleanupOutcome> cleanup = withTimeout(core.runDisconnectCleanup(), Duration(5000), m_clock);
        const CleanupOutcome outcome = co_await cleanup;
        if (outcome.networkingStopped && outcome.coreStopped) {
            appLog(QStringLiteral(
                "[KilnCore] TUN startup failed but cleanup was confirmed; falling back to system proxy for this connection"));
            m_retryAsSystemProxy = true;
        } else {
            appLog(QStringLiteral("[KilnCore] Failed TUN startup cleanup was not confirmed; retaining fail-closed state"));
        }
    } catch (const TimeoutError&) {
        appLog(QStringLiteral("[KilnCore] Failed TUN startup cleanup is still running; retaining the operation and blocking reconnect"));
    }
    co_return false;
}

void ConnectSequence::abandonTunSession()
{
    m_n.tun->finish();
    m_n.core->abandonTunStart();
}
