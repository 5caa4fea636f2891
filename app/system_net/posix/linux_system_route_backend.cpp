/*
 * Switches the GNOME and KDE proxy settings to the local listener and back again. enable() stores
 * the current values of each desktop, writes the new ones and reads them back; disable() uses the
 * stored backup and the applied flags to decide between restoring, discarding and switching off.
 * check() compares the desktops flagged as applied with the expected ports, and
 * recoverStoredState() works from the backup markers alone. The flags live in memory, while the
 * markers are read through the backup store.
 */
#include "app/system_net/posix/linux_system_route_backend.h"

#include "app/log/secure_logger.h"
#include "app/system_net/system_net_errors.h"

namespace {

const QString kLinuxSystemRouteBackendLog = QStringLiteral("[SystemRoute] ");

} // namespace

LinuxSystemRouteBackend::LinuxSystemRouteBackend(
    LinuxCommandRunner& commands, ProxyBackupStore& backups, const DesktopUserResolver& users, LinuxBypassList bypass)
    : m_commands(commands)
    , m_backups(backups)
    , m_users(users)
    , m_bypass(std::move(bypass))
    , m_gnome(commands)
    , m_kde(commands)
{
}

// enable(), disable() and recoverStoredState() call this before their first command, because the
// shared command runner wraps each command for the user set here. A failed lookup clears the user,
// so commands then start directly instead of for a user left from an earlier call. check() keeps
// whatever user was set last.
void LinuxSystemRouteBackend::resolveDesktopUser()
{
    try {
        m_commands.setDesktopUser(m_users.resolve());
    } catch (const std::exception& error) {
        appLog(kLinuxSystemRouteBackendLog + QStringLiteral("Could not resolve the desktop user; changing the proxy as the current user: ")
            + systemNetErrorText(error));
        m_commands.setDesktopUser(std::nullopt);
    }
}

QCoro::Task<void> LinuxSystemRouteBackend::enable(OwnedPorts ports)
{
    resolveDesktopUser();
    // Cleared first, so an enable that throws before its first apply leaves check() reporting
    // unknown.
    m_gnomeApplied = false;
    m_kdeApplied.reset();

    const bool gnome = co_await m_gnome.available();
    std::optional<QString> kwriteconfig = co_await m_kde.findKwriteconfig();
    // (Coroutine calls stand alone, never inside && or ||: g++ 12 mishandles them there.)
    bool readable = false;
    if (kwriteconfig)
        readable = co_await m_kde.canRead(*kwriteconfig);
    if (kwriteconfig && !readable) {
        // Without a way to read the current values there is nothing to restore them from.
        appLog(kLinuxSystemRouteBackendLog + QStringLiteral("KDE proxy settings left alone: ")
            + KdeProxySettings::kreadconfigFor(*kwriteconfig) + QStringLiteral(" is unavailable"));
        // From here on an empty kwriteconfig means that KDE is skipped, so the steps below need no
        // second test for readability.
        kwriteconfig.reset();
    }
    // One usable desktop is enough; the call fails when both are out.
    if (!gnome && !kwriteconfig)
        throw SystemNetStateError(QStringLiteral("No desktop proxy settings to apply: neither gsettings nor kwriteconfig is available"));

    QStringList ignoreHosts;
    QStringList noProxy;
    if (gnome) {
        const bool waiting = co_await m_backups.readMarker(QString::fromLatin1(GnomeProxySettings::kMarkerKey));
        // A waiting backup holds the values from before an earlier apply. Storing again now could
        // replace them with the client's own proxy, and a later restore would then bring that
        // back.
        if (!waiting) {
            const QList<std::pair<QString, QString>> current = co_await m_gnome.readCurrent();
            co_await m_backups.store(
                QString::fromLatin1(GnomeProxySettings::kMarkerKey), QString::fromLatin1(GnomeProxySettings::kPrefix), current);
        }
        // The user's existing entries are merged in before anything is written, so apply() and
        // verify() work with the same complete list.
        const QStringList existing = co_await m_gnome.ignoreHosts();
        ignoreHosts = m_bypass.merge(existing);
    }
    if (kwriteconfig) {
        const QString program = *kwriteconfig;
        const bool waiting = co_await m_backups.readMarker(QString::fromLatin1(KdeProxySettings::kMarkerKey));
        if (!waiting) {
            const QList<std::pair<QString, QString>> current = co_await m_kde.readCurrent(program);
            co_await m_backups.store(
                QString::fromLatin1(KdeProxySettings::kMarkerKey), QString::fromLatin1(KdeProxySettings::kPrefix), current);
        }
        const QStringList existing = co_await m_kde.noProxyFor(program);
        noProxy = m_bypass.merge(existing);
    }

    // Writing starts after the backups of both desktops are done. If reading or storing fails for
    // KDE, GNOME has not been changed yet either.
    if (gnome) {
        // Set before the apply, not after it: when apply() or verify() throws halfway, disable()
        // still looks at GNOME and can undo what was written. The KDE value below follows the same
        // rule.
        m_gnomeApplied = true;
        co_await m_gnome.apply(ports, ignoreHosts);
    }
    if (kwriteconfig) {
        m_kdeApplied = kwriteconfig;
        co_await m_kde.apply(*kwriteconfig, ports, noProxy);
        co_await m_kde.reparseConfiguration();
    }
    if (gnome)
        co_await m_gnome.verify(ports, ignoreHosts);
    if (kwriteconfig)
        co_await m_kde.verify(*kwriteconfig, ports, noProxy);
}

QCoro::Task<void> LinuxSystemRouteBackend::disable(OwnedPorts ports)
{
    resolveDesktopUser();
    // Holds the first exception, so a GNOME failure does not keep KDE from being undone. It is
    // rethrown at the end, after the applied flags are cleared; a later KDE failure does not
    // replace it.
    std::exception_ptr failure;
    try {
        const bool marker = co_await m_backups.readMarker(QString::fromLatin1(GnomeProxySettings::kMarkerKey));
        bool gnome = false;
        // With neither a marker nor an apply by this object there is nothing to undo, and
        // gsettings is not probed.
        if (marker || m_gnomeApplied)
            gnome = co_await m_gnome.available();
        if (gnome) {
            // Only what is still the client's is taken back: the backup goes back while the
            // HTTP proxy names the local listener; without a backup an owned manual proxy is
            // switched off.
            const bool ours = co_await m_gnome.pointsAt(ports, !marker);
            if (marker && ours) {
                co_await m_backups.restore(m_gnome.backup());
            } else if (marker) {
                appLog(kLinuxSystemRouteBackendLog
                    + QStringLiteral("GNOME proxy no longer points at the local listener; leaving it as found"));
                co_await m_backups.discard(m_gnome.backup());
            } else if (ours) {
                co_await m_gnome.switchOff();
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        const bool marker = co_await m_backups.readMarker(QString::fromLatin1(KdeProxySettings::kMarkerKey));
        // The program used by the last apply is preferred. A search is made when a marker waits
        // without one, as after a restart. If none is found, the marker stays for a later attempt.
        std::optional<QString> kwriteconfig = m_kdeApplied;
        if (marker && !kwriteconfig)
            kwriteconfig = co_await m_kde.findKwriteconfig();
        if (kwriteconfig) {
            // With a backup, host and port are enough to recognise the client's proxy. Without one
            // the manual type is required too, since the step that follows switches the proxy off.
            const bool ours = co_await m_kde.pointsAt(*kwriteconfig, ports, !marker);
            if (marker && ours) {
                co_await m_backups.restore(m_kde.backup(*kwriteconfig));
                co_await m_kde.reparseConfiguration();
            } else if (marker) {
                appLog(
                    kLinuxSystemRouteBackendLog + QStringLiteral("KDE proxy no longer points at the local listener; leaving it as found"));
                co_await m_backups.discard(m_kde.backup(*kwriteconfig));
            } else if (ours) {
                co_await m_kde.switchOff(*kwriteconfig);
                co_await m_kde.reparseConfiguration();
            }
        }
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    m_gnomeApplied = false;
    m_kdeApplied.reset();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<SystemProxyObservation> LinuxSystemRouteBackend::check(OwnedPorts ports)
{
    // Unknown means that this object has applied nothing since the last enable or disable, which
    // is different from a mismatch.
    if (!m_gnomeApplied && !m_kdeApplied)
        co_return SystemProxyObservation::unknown;
    // Each applied desktop has to match; the first one that does not decides the result, and the
    // remaining one is not read.
    if (m_gnomeApplied) {
        const bool gnome = co_await m_gnome.pointsAt(ports);
        if (!gnome)
            co_return SystemProxyObservation::mismatch;
    }
    if (m_kdeApplied) {
        const QString kwriteconfig = *m_kdeApplied;
        const bool kde = co_await m_kde.pointsAt(kwriteconfig, ports);
        if (!kde)
            co_return SystemProxyObservation::mismatch;
    }
    co_return SystemProxyObservation::healthy;
}

// The marker alone triggers a restore here. Unlike disable(), the current proxy is not compared
// with the listener, so the ports are not needed.
QCoro::Task<bool> LinuxSystemRouteBackend::recoverStoredState(OwnedPorts ports)
{
    Q_UNUSED(ports);
    resolveDesktopUser();
    bool restored = false;
    const bool gnomeMarked = co_await m_backups.readMarker(QString::fromLatin1(GnomeProxySettings::kMarkerKey));
    if (gnomeMarked) {
        co_await m_backups.restore(m_gnome.backup());
        restored = true;
    }
    const bool kdeMarked = co_await m_backups.readMarker(QString::fromLatin1(KdeProxySettings::kMarkerKey));
    if (kdeMarked) {
        const std::optional<QString> kwriteconfig = co_await m_kde.findKwriteconfig();
        // Without a kwriteconfig the KDE marker is left in place and does not count as restored,
        // so the result can be false although a backup is waiting.
        if (kwriteconfig) {
            co_await m_backups.restore(m_kde.backup(*kwriteconfig));
            co_await m_kde.reparseConfiguration();
            restored = true;
        }
    }
    co_return restored;
}
