#pragma once

// The KDE proxy settings: the "Proxy Settings" group of kioslaverc, written with
// kwriteconfig6 or kwriteconfig5 and read with the kreadconfig of the same version, and the
// signal that makes running KIO programs read them again.
//
// Threads: main thread.

#include "app/system_net/posix/linux_bypass_list.h"
#include "app/system_net/posix/linux_command_runner.h"
#include "app/system_net/proxy_backup_store.h"
#include "app/system_net/windows_proxy/owned_ports.h"

#include <qcoro/qcorotask.h>

#include <optional>

class KdeProxySettings {
public:
    static constexpr char kMarkerKey[] = "linux_kde_proxy_backup_marker";
    static constexpr char kPrefix[] = "linux_kde_proxy_backup_";

    // The backed-up keys, in backup and restore order.
    static QStringList keys();

    explicit KdeProxySettings(LinuxCommandRunner& commands);

    // kwriteconfig6, else kwriteconfig5: the first that starts with "--version" (whatever its
    // exit code); none when neither does.
    QCoro::Task<std::optional<QString>> findKwriteconfig();
    // dbus-send's reparseSlaveConfiguration signal; failures are only logged.
    QCoro::Task<void> reparseConfiguration();

    // Reading needs the kreadconfig beside the kwriteconfig that was found.
    QCoro::Task<bool> canRead(QString kwriteconfig);
    QCoro::Task<QList<std::pair<QString, QString>>> readCurrent(QString kwriteconfig);
    QCoro::Task<void> apply(QString kwriteconfig, OwnedPorts ports, QStringList noProxyFor);
    QCoro::Task<void> verify(QString kwriteconfig, OwnedPorts ports, QStringList noProxyFor);
    // The HTTP proxy on a loopback host with the owned HTTP port, and (when asked) the manual
    // proxy type.
    QCoro::Task<bool> pointsAt(QString kwriteconfig, OwnedPorts ports, bool requireManual = true);
    QCoro::Task<QStringList> noProxyFor(QString kwriteconfig);
    QCoro::Task<void> switchOff(QString kwriteconfig);

    // The entries for ProxyBackupStore::restore with the given kwriteconfig: set writes the
    // saved text, an empty one deletes the key, the fallback sets ProxyType 0.
    ProxyBackupStore::Desktop backup(QString kwriteconfig);

    static QString kreadconfigFor(const QString& kwriteconfig);
    // "http://127.0.0.1 21081" and "http://127.0.0.1:21081" both name host and port.
    static std::optional<std::pair<QString, int>> parseProxyUrl(const QString& text);

private:
    QCoro::Task<QString> read(QString kwriteconfig, QString key);
    QCoro::Task<void> write(QString kwriteconfig, QString key, QString value);
    QCoro::Task<void> remove(QString kwriteconfig, QString key);

    LinuxCommandRunner& m_commands;
};
