#pragma once

// The record of what the Windows proxy looked like before the client first wrote it, and
// the restore that puts back only what is still the client's own: the LAN, every dial-up
// entry and the Internet Settings values, each compared three ways (as captured, as applied,
// as found now). A value someone else changed while connected stays as they left it.
//
// The record lives in the preferences file under "kiln_core_desktop_proxy_state_v2" (older
// builds: an owner and a snapshot key, read and removed only). Any failure keeps the keys,
// so the next disable or start repeats the restore.
//
// Threads: main thread; callers run every operation on the system-route lock.

#include "app/platform/preferences_store.h"
#include "app/runtime/json.h"
#include "app/system_net/windows_proxy/owned_ports.h"
#include "app/system_net/windows_proxy/windows_proxy_access.h"
#include "app/system_net/windows_proxy/windows_proxy_route.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class DesktopProxyState {
public:
    static constexpr char kStateKey[] = "kiln_core_desktop_proxy_state_v2";
    static constexpr char kLegacyOwnerKey[] = "kiln_core_desktop_proxy_owner_v1";
    static constexpr char kLegacySnapshotKey[] = "kiln_core_desktop_proxy_snapshot_v1";

    using JournalSink = std::function<void(const QString& category, const QString& message)>;
    // Restores a snapshot of another platform ("macos"); none: such snapshots are left alone.
    using ForeignRestore = std::function<QCoro::Task<void>(Json snapshot, OwnedPorts current)>;

    struct RegistryRestorePlan {
        bool needed = false;
        Json values = Json::object();
    };

    DesktopProxyState(WindowsProxyAccess& access, WindowsProxyRoute& route, PreferencesSource preferences, JournalSink journal = {},
        ForeignRestore macos = {});

    // Stores the composite record unless one (or a legacy owner) is already stored, so a
    // reconnect keeps the record of the first connection. Fails when it cannot be stored.
    QCoro::Task<void> capture(OwnedPorts ports);
    // The Windows snapshot of the composite record, or none.
    QCoro::Task<std::optional<Json>> readPreWriteSnapshot();
    // True when a stored record was found and handled; failures pass on and keep the keys.
    QCoro::Task<bool> restore(OwnedPorts current);
    QCoro::Task<void> clear();

    // The saved connections of a snapshot; a snapshot without a list stands for the LAN alone.
    static QList<WindowsProxySettings> snapshotConnections(const Json& snapshot);

    QCoro::Task<void> restoreWindowsSnapshot(Json snapshot, OwnedPorts ports);
    static std::optional<WindowsProxySettings> planConnectionRestore(
        const WindowsProxySettings& applied, const WindowsProxySettings& target, const WindowsProxySettings& live, OwnedPorts ports);
    static RegistryRestorePlan planRegistryRestore(
        const QString& appliedLanBypass, const Json& snapshot, const Json& registryNow, OwnedPorts ports, const WindowsBypassList& bypass);
    static std::pair<Json, std::optional<WindowsProxySettings>> planLanRestore(const WindowsProxySettings& applied,
        const WindowsProxySettings& target, const Json& snapshot, const WindowsProxySettings& live, const Json& registryNow,
        OwnedPorts ports, const WindowsBypassList& bypass);
    QCoro::Task<void> applyRegistryRestorePlan(Json plan, Json registryAtPlanning, std::optional<WindowsProxySettings> restoredLan);

private:
    struct StoredText {
        bool present = false;
        bool isText = false;
        QString text;
    };

    QCoro::Task<std::shared_ptr<PreferencesStore>> store();
    StoredText readText(PreferencesStore& store, const char* key) const;
    QCoro::Task<void> restoreByDispatch(Json snapshot, Json owner, OwnedPorts current);
    QCoro::Task<void> disableOwnedProxyFromOwner(QString ownerText, OwnedPorts current);
    void journal(const QString& category, const QString& message) const;

    WindowsProxyAccess& m_access;
    WindowsProxyRoute& m_route;
    PreferencesSource m_preferences;
    JournalSink m_journal;
    ForeignRestore m_macos;
};
