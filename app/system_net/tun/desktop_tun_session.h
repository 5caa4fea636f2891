#pragma once

// Desktop TUN as the core service holds it: the session state and the parts that work on
// it (the bypass sources and upkeep, the start, the in-place switch, the runtime guards, the
// latency batches' bypass), wired together over the core service's view, the bound core and
// the bypass sources.
//
// Threads: main thread only.

#include "app/system_net/tun/desktop_tun.h"
#include "app/system_net/tun/tun_in_place_switch.h"
#include "app/system_net/tun/tun_latency_bypass.h"
#include "app/system_net/tun/tun_runtime_guards.h"

class DesktopTunSession {
public:
    DesktopTunSession(TunSessionHost& host, TunCoreBindings& bindings, TunBypassSources& sources,
        TunRuntimeGuards::ResidentMemory memory = TunRuntimeGuards::systemResidentMemory());

    TunSessionState& state() { return m_state; }
    TunBypassAddresses& addresses() { return m_addresses; }
    TunBypassUpkeep& upkeep() { return m_upkeep; }
    DesktopTun& tun() { return m_tun; }
    TunInPlaceSwitch& inPlaceSwitch() { return m_switch; }
    TunRuntimeGuards& guards() { return m_guards; }
    TunLatencyBypass& latencyBypass() { return m_latency; }

    // The session ended (disconnect finalised): the adapter is gone with the core.
    void finish();

private:
    TunSessionState m_state;
    TunBypassAddresses m_addresses;
    TunBypassUpkeep m_upkeep;
    DesktopTun m_tun;
    TunInPlaceSwitch m_switch;
    TunRuntimeGuards m_guards;
    TunLatencyBypass m_latency;
};
