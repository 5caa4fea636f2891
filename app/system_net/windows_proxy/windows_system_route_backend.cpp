/*
 * Sequences the capture, write, restore and check of the system proxy by delegating to the state
 * and route objects. An enable leaves its written records in m_applied, and a later check compares
 * Windows against exactly those records, the LAN first and the dial-up entries after it.
 */
#include "app/system_net/windows_proxy/windows_system_route_backend.h"

#include "app/system_net/windows_proxy/registry_value_entry.h"

#include <algorithm>

// m_state is handed m_route, so the route must stay declared ahead of it in the class.
WindowsSystemRouteBackend::WindowsSystemRouteBackend(WindowsProxyAccess& access, PreferencesSource preferences,
    DesktopProxyState::JournalSink journal, DesktopProxyState::ForeignRestore macos)
    : m_access(access)
    , m_route(access)
    , m_state(access, m_route, std::move(preferences), std::move(journal), std::move(macos))
{
}

QCoro::Task<void> WindowsSystemRouteBackend::enable(OwnedPorts ports)
{
    // Cleared before the first wait, so if the capture fails, check() answers unknown instead of
    // judging by an earlier enable.
    m_applied = {};
    co_await m_state.capture(ports);
    co_await m_route.apply(co_await m_state.readPreWriteSnapshot(), ports, m_applied);
}

QCoro::Task<void> WindowsSystemRouteBackend::disable(OwnedPorts ports)
{
    // Switching off by port is the fallback for when the restore reports that it did nothing.
    const bool restored = co_await m_state.restore(ports);
    if (!restored)
        co_await m_route.disableOwnedProxyByPort(ports.http, ports.socks);
}

QCoro::Task<bool> WindowsSystemRouteBackend::recoverStoredState(OwnedPorts ports)
{
    co_return co_await m_state.restore(ports);
}

QCoro::Task<SystemProxyObservation> WindowsSystemRouteBackend::check(OwnedPorts ports)
{
    Q_UNUSED(ports);
    // A local copy keeps the lan pointer valid across the waits below, even if another enable
    // resets m_applied meanwhile.
    const QList<WindowsProxySettings> applied = m_applied.connections;
    const WindowsProxySettings* lan = nullptr;
    for (const auto& record : applied) {
        if (record.isLan()) {
            lan = &record;
            break;
        }
    }
    if (applied.isEmpty() || !lan)
        co_return SystemProxyObservation::unknown;
    const Json values = co_await m_access.readInternetSettingsValues();
    if (!WindowsProxySettings::fromRegistry(values).sameAs(*lan))
        co_return SystemProxyObservation::mismatch;
    const auto compare = [this, applied] { return checkConnectionSettings(applied); };
    co_return co_await m_access.workers().call(compare);
}

SystemProxyObservation WindowsSystemRouteBackend::checkConnectionSettings(const QList<WindowsProxySettings>& applied)
{
    // An entry added since the enable is a mismatch, while one deleted since is skipped. With A
    // and B applied, finding A and C fails on C; finding A alone compares only A and the LAN.
    const QStringList names = m_access.listRasEntryNames();
    for (const QString& name : names) {
        const bool known
            = std::any_of(applied.cbegin(), applied.cend(), [&](const WindowsProxySettings& r) { return r.connection == name; });
        if (!known)
            return SystemProxyObservation::mismatch;
    }
    for (const auto& record : applied) {
        if (!record.isLan() && !names.contains(*record.connection))
            continue;
        if (!m_access.readConnectionSettings(record.connection).sameAs(record))
            return SystemProxyObservation::mismatch;
    }
    return SystemProxyObservation::healthy;
}
