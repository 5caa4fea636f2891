#pragma once

// The GNOME proxy settings (org.gnome.system.proxy and its http, https and socks children)
// through gsettings: what is set now, the client's settings, the read-back check, and the
// backup entries the start-up sweep restores.
//
// Threads: main thread.

#include "app/system_net/posix/linux_bypass_list.h"
#include "app/system_net/posix/linux_command_runner.h"
#include "app/system_net/proxy_backup_store.h"
#include "app/system_net/windows_proxy/owned_ports.h"

#include <qcoro/qcorotask.h>

class GnomeProxySettings {
public:
    static constexpr char kMarkerKey[] = "linux_gnome_proxy_backup_marker";
    static constexpr char kPrefix[] = "linux_gnome_proxy_backup_";

    struct Key {
        QString name; // backup entry name
        QString schema;
        QString key;
    };
    // In backup and restore order: the hosts and ports, the ignore list, the mode last.
    static QList<Key> keys();

    explicit GnomeProxySettings(LinuxCommandRunner& commands);

    // gsettings runs and knows the proxy schema.
    QCoro::Task<bool> available();
    // Each key's value as gsettings prints it; empty for a key that cannot be read.
    QCoro::Task<QList<std::pair<QString, QString>>> readCurrent();
    // Points every protocol at the local listeners (SOCKS when its port is set) and switches
    // the mode to manual last. Fails on the first gsettings error.
    QCoro::Task<void> apply(OwnedPorts ports, QStringList ignoreHosts);
    // What the apply wrote, read back; a mismatch fails with a state error naming it.
    QCoro::Task<void> verify(OwnedPorts ports, QStringList ignoreHosts);
    // The HTTP proxy on a loopback host with the owned HTTP port, and (when asked) manual mode.
    QCoro::Task<bool> pointsAt(OwnedPorts ports, bool requireManual = true);
    QCoro::Task<QStringList> ignoreHosts();
    QCoro::Task<void> switchOff();

    // The entries for ProxyBackupStore::restore: set writes the saved text back; an empty
    // saved text leaves the key alone; the fallback switches the mode to none.
    ProxyBackupStore::Desktop backup();

private:
    QCoro::Task<QString> get(QString schema, QString key);
    QCoro::Task<void> set(QString schema, QString key, QString value);

    LinuxCommandRunner& m_commands;
};
