#include "app/system_net/tun/desktop_tun_session.h"

DesktopTunSession::DesktopTunSession(
    TunSessionHost& host, TunCoreBindings& bindings, TunBypassSources& sources, TunRuntimeGuards::ResidentMemory memory)
    : m_addresses(m_state, host, sources)
    , m_upkeep(m_state, host, bindings, m_addresses)
    , m_tun(m_state, host, bindings, sources, m_addresses, m_upkeep)
    , m_switch(m_state, host, bindings, m_addresses)
    , m_guards(m_state, host, std::move(memory))
    , m_latency(m_state, host, m_upkeep)
{
    TunRuntimeGuards* guards = &m_guards;
    m_switch.setMemoryWatchdogStarter([guards](const ServerNode& node) { guards->startMemoryWatchdog(node); });
}

void DesktopTunSession::finish()
{
    m_guards.stopMemoryWatchdog();
    m_state.tunActive = false;
    m_state.laneSwapBypassPending.clear();
    m_tun.resetTunBypassState();
}
