#pragma once

// The addresses that must bypass the tunnel, from each of their sources: the proxy node
// (pre-resolved at connect, or resolved now), the DNS servers, the control plane (the fast
// set used at connect and the full set of every reconcile), and the signed transport
// document's REALITY entries. None of these fails; at worst they give empty lists.
//
// Threads: main thread; time limits on the process clock.

#include "app/nodes/server_node.h"
#include "app/storage/settings_types.h"
#include "app/system_net/tun/tun_bypass_sources.h"
#include "app/system_net/tun/tun_session_host.h"
#include "app/system_net/tun/tun_session_state.h"

#include <qcoro/qcorotask.h>

struct ControlPlaneBypassResult {
    QStringList ips;
    bool complete = true;
};

class TunBypassAddresses {
public:
    static constexpr Duration kNodeResolveLimit = std::chrono::seconds(6);
    static constexpr Duration kHostResolveLimit = std::chrono::seconds(3);
    static constexpr Duration kRealityBudget = std::chrono::seconds(2);

    TunBypassAddresses(TunSessionState& state, TunSessionHost& host, TunBypassSources& sources);

    // Ten public resolvers of several operators, always first in the DNS list.
    static QStringList builtInDnsResolvers();

    QCoro::Task<QStringList> nodeBypassIps(ServerNode node);
    QStringList preResolvedNodeBypassIps(const ServerNode& node) const;
    QCoro::Task<QStringList> resolveNodeBypassIps(ServerNode node);
    // The node to dial: its entry-pool member, in TUN mode with its host resolved to an IPv4
    // address (recorded with every address it resolved to).
    QCoro::Task<ServerNode> preResolveNodeForTun(ServerNode node, TunnelMode mode);
    QStringList dnsBypassIps();
    QCoro::Task<QStringList> resolveInitialControlPlaneBypass();
    QCoro::Task<ControlPlaneBypassResult> resolveControlPlaneBypass();
    QCoro::Task<ControlPlaneBypassResult> resolveApiRealityBypass();

private:
    QCoro::Task<ControlPlaneBypassResult> resolveDohHost(QString host);
    QCoro::Task<QStringList> resolveSystemHost(QString host);

    TunSessionState& m_state;
    TunSessionHost& m_host;
    TunBypassSources& m_sources;
};
