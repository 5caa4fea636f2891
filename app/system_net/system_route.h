#pragma once

// The start-up sweep of operating-system proxy backups a run left behind when it ended
// while the client's proxy was set: on Windows the Internet Settings values ProxyEnable,
// ProxyServer and ProxyOverride (written back with reg), on Linux the GNOME and KDE proxy
// settings (written back with their own tools, as the desktop user). It runs once, as the
// system-proxy restore stage of the start-up, before anything can connect.
//
// Threads: main thread; the commands run one after another.

#include "app/platform/desktop_user_resolver.h"
#include "app/platform/process_runner.h"
#include "app/system_net/posix/gnome_proxy_settings.h"
#include "app/system_net/posix/kde_proxy_settings.h"
#include "app/system_net/posix/linux_command_runner.h"
#include "app/system_net/proxy_backup_store.h"

#include <qcoro/qcorotask.h>

class SystemRoute {
public:
    enum class Platform { windows, linux };

    static constexpr char kWindowsMarker[] = "windows_proxy_backup_marker";
    static constexpr char kWindowsEnable[] = "windows_proxy_backup_enable";
    static constexpr char kWindowsServer[] = "windows_proxy_backup_server";
    static constexpr char kWindowsOverride[] = "windows_proxy_backup_override";
    static constexpr char kRegKey[] = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

    SystemRoute(ProcessRunner& runner, SecureValueStore& store, const DesktopUserResolver& users, Platform platform,
        ProxyBackupStore::JournalSink journal = {});

    // The client's: the sanitized runner, the plain secure entries, the desktop user, Linux.
    static SystemRoute& instance();

    // True when a backup was restored, false when none was found; an error escapes.
    QCoro::Task<bool> sweepStaleProxy();

    QCoro::Task<bool> readBackupMarker(QString key) { return m_backups.readMarker(std::move(key)); }
    QCoro::Task<void> restoreWindowsBackup();
    QCoro::Task<void> writeRegistryDword(quint32 value);
    QCoro::Task<void> writeRegistryString(QString name, QString value);
    QCoro::Task<void> deleteRegistryValue(QString name);
    QCoro::Task<ProcessOutput> runReg(QStringList arguments, QString description);

    LinuxCommandRunner& linuxCommands() { return m_linux; }
    ProxyBackupStore& backups() { return m_backups; }

private:
    QCoro::Task<bool> sweepLinux();
    void journal(const QString& message) const;

    ProcessRunner& m_runner;
    ProxyBackupStore m_backups;
    const DesktopUserResolver& m_users;
    Platform m_platform;
    ProxyBackupStore::JournalSink m_journal;
    LinuxCommandRunner m_linux;
    GnomeProxySettings m_gnome;
    KdeProxySettings m_kde;
};
