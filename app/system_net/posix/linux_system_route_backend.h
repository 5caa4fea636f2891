#pragma once

// The Linux desktop's system proxy behind the system-route interface: the GNOME settings
// through gsettings and, where a kwriteconfig exists, the KDE settings. Before changing
// anything the current values are stored under the backup keys the start-up sweep restores
// from (an older backup still waiting is kept), so a crash never leaves the proxy behind;
// the apply is read back; a disable restores the backup while the settings are still the
// client's own and otherwise leaves them as found.
//
// Threads: main thread.

#include "app/platform/desktop_user_resolver.h"
#include "app/system_net/posix/gnome_proxy_settings.h"
#include "app/system_net/posix/kde_proxy_settings.h"
#include "app/system_net/posix/linux_bypass_list.h"
#include "app/system_net/posix/linux_command_runner.h"
#include "app/system_net/proxy_backup_store.h"
#include "app/system_net/system_route_backend.h"

class LinuxSystemRouteBackend final : public SystemRouteBackend {
public:
    LinuxSystemRouteBackend(LinuxCommandRunner& commands, ProxyBackupStore& backups, const DesktopUserResolver& users,
        LinuxBypassList bypass = LinuxBypassList());

    QCoro::Task<void> enable(OwnedPorts ports) override;
    QCoro::Task<void> disable(OwnedPorts ports) override;
    QCoro::Task<SystemProxyObservation> check(OwnedPorts ports) override;
    QCoro::Task<bool> recoverStoredState(OwnedPorts ports) override;

    bool gnomeApplied() const { return m_gnomeApplied; }
    const std::optional<QString>& kdeApplied() const { return m_kdeApplied; }

private:
    void resolveDesktopUser();

    LinuxCommandRunner& m_commands;
    ProxyBackupStore& m_backups;
    const DesktopUserResolver& m_users;
    LinuxBypassList m_bypass;
    GnomeProxySettings m_gnome;
    KdeProxySettings m_kde;
    bool m_gnomeApplied = false;
    std::optional<QString> m_kdeApplied; // the kwriteconfig the last apply used
};
