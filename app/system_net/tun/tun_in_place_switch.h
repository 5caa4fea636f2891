#pragma once

// Switches the node of a running TUN session without restarting the core: the new node's
// addresses join the bypass first (one live update), then the core swaps its main outbound
// with a swap that keeps the rules and the open flows, and swaps back when the first swap
// is not confirmed. Any doubt answers false, and the connect then restarts fully.
//
// Threads: main thread; the core calls are awaited in order.

#include "app/system_net/tun/tun_bypass_upkeep.h"

#include <qcoro/qcorotask.h>

#include <functional>

struct TunInPlaceTarget {
    ServerNode node;
    AddressSet targetIps;
    AddressSet baseline;
    AddressSet proposed;
    AddressSet additions;
};

class TunInPlaceSwitch {
public:
    TunInPlaceSwitch(TunSessionState& state, TunSessionHost& host, TunCoreBindings& bindings, TunBypassAddresses& addresses);

    // True when committed in place; false means the caller restarts fully.
    QCoro::Task<bool> fastTunSwap(ServerNode target, int lifecycleGeneration, std::optional<QString> newSessionId);
    QCoro::Task<std::optional<TunInPlaceTarget>> prepareTunInPlaceTarget(ServerNode target);
    QCoro::Task<TunBypassMutationOutcome> applyTunInPlaceBypass(TunInPlaceTarget target);
    QCoro::Task<bool> restoreTunBypassInPlace(TunInPlaceTarget target, QString reason);
    QCoro::Task<bool> involvesEntryPoolMember(
        std::optional<ServerNode> current, ServerNode target, std::optional<ServerNode> prepared = std::nullopt);

    // The adapter is up and the core confirmed a bypass set: only then can a switch add to it.
    bool hostBypassKnown() const { return m_state.tunActive && m_state.appliedBypass != nullptr; }
    // A switch that changed nothing: the target's addresses already in the bypass become node
    // addresses of the session.
    void noteTargetAddressesInBypass(const TunInPlaceTarget& target);
    // A switch committed by another path: the target's addresses become node addresses of the
    // session and the memory guard restarts on its node.
    void adoptCommittedTarget(const TunInPlaceTarget& target);

    // Restarts the memory guard for a committed switch's node.
    void setMemoryWatchdogStarter(std::function<void(const ServerNode&)> starter) { m_startMemoryWatchdog = std::move(starter); }

private:
    QCoro::Task<bool> isEntryPoolMember(std::optional<ServerNode> node);
    bool lifecycleChanged(int lifecycleGeneration) const;

    TunSessionState& m_state;
    TunSessionHost& m_host;
    TunCoreBindings& m_bindings;
    TunBypassAddresses& m_addresses;
    std::function<void(const ServerNode&)> m_startMemoryWatchdog;
};

// Runs swap; 0 is confirmed. Any other code or an error runs rollback (its result ignored).
QCoro::Task<bool> runConfirmedSwap(std::function<int()> swap, std::function<int()> rollback);

// The capability checks of the in-place switch.
bool supportsRulePreservingOutboundSwap(const std::optional<Json>& capabilities);
bool supportsTransactionalEgressSwitch(const std::optional<Json>& capabilities);
