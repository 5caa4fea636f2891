#include "app/system_net/system_route.h"

#include "app/log/error_journal.h"
#include "app/log/secure_logger.h"
#include "app/platform/process_error.h"
#include "app/platform/sanitized_process_runner.h"
#include "app/runtime/spawn.h"
#include "app/system_net/secure_storage_values.h"
#include "app/system_net/system_command_runner.h"
#include "app/system_net/system_net_errors.h"

namespace {

const QString kSystemRouteLog = QStringLiteral("[SystemRoute] ");

QString key(const char* name)
{
    return QString::fromLatin1(name);
}

// "<description> exit=<code>", then the trimmed error and standard output when not empty.
QString regFailureMessage(const QString& description, const ProcessOutput& output)
{
    QStringList parts { description + QStringLiteral(" exit=") + QString::number(output.exitCode) };
    parts += commandOutputParts(output);
    return parts.join(QStringLiteral(", "));
}

} // namespace

SystemRoute::SystemRoute(ProcessRunner& runner, SecureValueStore& store, const DesktopUserResolver& users, Platform platform,
    ProxyBackupStore::JournalSink journal)
    : m_runner(runner)
    , m_backups(store, journal)
    , m_users(users)
    , m_platform(platform)
    , m_journal(std::move(journal))
    , m_linux(runner)
    , m_gnome(m_linux)
    , m_kde(m_linux)
{
}

SystemRoute& SystemRoute::instance()
{
    static SystemRoute route(
        SanitizedProcessRunner::instance(), SecureStorageValues::instance(), DesktopUserResolver::system(), Platform::linux);
    return route;
}

void SystemRoute::journal(const QString& message) const
{
    if (m_journal)
        m_journal(QStringLiteral("proxy-restore"), message);
    else
        spawn(ErrorJournal::instance().append(QStringLiteral("proxy-restore"), message), QStringLiteral("error journal append"));
}

QCoro::Task<bool> SystemRoute::sweepStaleProxy()
{
    bool restored = false;
    try {
        if (m_platform == Platform::windows) {
            const bool marked = co_await readBackupMarker(key(kWindowsMarker));
            if (marked) {
                appLog(kSystemRouteLog + QStringLiteral("Startup sweep restoring Windows proxy backup"));
                co_await restoreWindowsBackup();
                restored = true;
            }
        } else {
            restored = co_await sweepLinux();
        }
    } catch (const std::exception& error) {
        appLog(kSystemRouteLog + QStringLiteral("Startup stale-proxy sweep failed: ") + systemNetErrorText(error));
        throw;
    }
    if (!restored)
        appLog(kSystemRouteLog + QStringLiteral("Startup stale-proxy sweep found no backups"));
    co_return restored;
}

QCoro::Task<bool> SystemRoute::sweepLinux()
{
    try {
        m_linux.setDesktopUser(m_users.resolve());
    } catch (const std::exception& error) {
        appLog(kSystemRouteLog + QStringLiteral("Startup sweep could not resolve the desktop user; restoring as the current user: ")
            + systemNetErrorText(error));
        m_linux.setDesktopUser(std::nullopt);
    }
    bool restored = false;
    const bool gnomeMarked = co_await readBackupMarker(key(GnomeProxySettings::kMarkerKey));
    if (gnomeMarked) {
        appLog(kSystemRouteLog + QStringLiteral("Startup sweep restoring GNOME proxy backup"));
        co_await m_backups.restore(m_gnome.backup());
        restored = true;
    }
    const bool kdeMarked = co_await readBackupMarker(key(KdeProxySettings::kMarkerKey));
    if (kdeMarked) {
        const std::optional<QString> kwriteconfig = co_await m_kde.findKwriteconfig();
        if (!kwriteconfig) {
            appLog(kSystemRouteLog
                + QStringLiteral(
                    "Startup sweep found KDE backup marker but kwriteconfig is unavailable; leaving marker for later restore"));
        } else {
            appLog(kSystemRouteLog + QStringLiteral("Startup sweep restoring KDE proxy backup"));
            co_await m_backups.restore(m_kde.backup(*kwriteconfig));
            co_await m_kde.reparseConfiguration();
            restored = true;
        }
    }
    co_return restored;
}

QCoro::Task<void> SystemRoute::restoreWindowsBackup()
{
    bool markerRemoved = false;
    std::exception_ptr failure;
    try {
        const std::optional<QString> marker = co_await m_backups.values().read(key(kWindowsMarker));
        if (marker != QStringLiteral("1")) {
            appLog(kSystemRouteLog
                + QStringLiteral("Windows proxy backup marker disappeared during recovery; leaving system proxy untouched"));
            co_return;
        }
        const QString enable = (co_await m_backups.values().read(key(kWindowsEnable))).value_or(QString());
        const QString server = (co_await m_backups.values().read(key(kWindowsServer))).value_or(QString());
        const QString override = (co_await m_backups.values().read(key(kWindowsOverride))).value_or(QString());

        if (enable.isEmpty()) {
            co_await deleteRegistryValue(QStringLiteral("ProxyEnable"));
        } else {
            const QString lower = enable.toLower();
            bool ok = false;
            const qlonglong value = lower.startsWith(QLatin1String("0x")) ? lower.mid(2).toLongLong(&ok, 16) : lower.toLongLong(&ok, 10);
            if (!ok || value < 0 || value > 4294967295LL)
                throw SystemNetStateError(QStringLiteral("Windows ProxyEnable backup is not a valid REG_DWORD"));
            co_await writeRegistryDword(static_cast<quint32>(value));
        }
        if (!server.isEmpty())
            co_await writeRegistryString(QStringLiteral("ProxyServer"), server);
        else
            co_await deleteRegistryValue(QStringLiteral("ProxyServer"));
        if (!override.isEmpty())
            co_await writeRegistryString(QStringLiteral("ProxyOverride"), override);
        else
            co_await deleteRegistryValue(QStringLiteral("ProxyOverride"));

        co_await m_backups.values().remove(key(kWindowsMarker));
        markerRemoved = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const QString message = QStringLiteral("Windows proxy restore failed: ") + systemNetErrorText(failure);
        appLog(kSystemRouteLog + message);
        journal(message);
        if (!markerRemoved) {
            // Better no proxy than one pointing at a local port nobody serves any more.
            std::exception_ptr lastResort;
            try {
                co_await writeRegistryDword(0);
            } catch (...) {
                lastResort = std::current_exception();
            }
            if (lastResort) {
                const QString again
                    = QStringLiteral("Windows proxy last-resort ProxyEnable=0 also failed: ") + systemNetErrorText(lastResort);
                appLog(kSystemRouteLog + again);
                journal(again);
            }
        }
        std::rethrow_exception(failure);
    }
    const QStringList payloads { key(kWindowsEnable), key(kWindowsServer), key(kWindowsOverride) };
    for (const QString& payload : payloads) {
        try {
            co_await m_backups.values().remove(payload);
        } catch (const std::exception& error) {
            const QString message = QStringLiteral("Windows proxy backup payload cleanup failed for ") + payload
                + QStringLiteral(" after successful restore: ") + systemNetErrorText(error);
            appLog(kSystemRouteLog + message);
            journal(message);
        }
    }
    appLog(kSystemRouteLog + QStringLiteral("Restored Windows proxy state from backup"));
}

QCoro::Task<ProcessOutput> SystemRoute::runReg(QStringList arguments, QString description)
{
    const ProcessOutput output = co_await m_runner.run(QStringLiteral("reg"), arguments);
    if (output.exitCode == 0 && !output.crashed)
        co_return output;
    throw ProcessError(
        QString::fromLatin1(ProcessError::kFailed), QStringLiteral("reg"), arguments, regFailureMessage(description, output));
}

QCoro::Task<void> SystemRoute::writeRegistryDword(quint32 value)
{
    const QStringList add { QStringLiteral("add"), key(kRegKey), QStringLiteral("/v"), QStringLiteral("ProxyEnable"), QStringLiteral("/t"),
        QStringLiteral("REG_DWORD"), QStringLiteral("/d"), QString::number(value), QStringLiteral("/f") };
    co_await runReg(add, QStringLiteral("write Windows registry DWORD ProxyEnable"));
}

QCoro::Task<void> SystemRoute::writeRegistryString(QString name, QString value)
{
    const QStringList add { QStringLiteral("add"), key(kRegKey), QStringLiteral("/v"), name, QStringLiteral("/t"), QStringLiteral("REG_SZ"),
        QStringLiteral("/d"), value, QStringLiteral("/f") };
    co_await runReg(add, QStringLiteral("write Windows registry string ") + name);
}

QCoro::Task<void> SystemRoute::deleteRegistryValue(QString name)
{
    const QStringList deletion { QStringLiteral("delete"), key(kRegKey), QStringLiteral("/v"), name, QStringLiteral("/f") };
    const ProcessOutput deleted = co_await m_runner.run(QStringLiteral("reg"), deletion);
    if (deleted.exitCode == 0 && !deleted.crashed)
        co_return;
    // An absent value counts as deleted when the key itself is there.
    const QStringList valueQuery { QStringLiteral("query"), key(kRegKey), QStringLiteral("/v"), name };
    const QStringList keyQuery { QStringLiteral("query"), key(kRegKey) };
    const ProcessOutput valueProbe = co_await m_runner.run(QStringLiteral("reg"), valueQuery);
    if (valueProbe.exitCode != 0) {
        const ProcessOutput keyProbe = co_await m_runner.run(QStringLiteral("reg"), keyQuery);
        if (keyProbe.exitCode == 0)
            co_return;
    }
    throw ProcessError(QString::fromLatin1(ProcessError::kFailed), QStringLiteral("reg"), deletion,
        regFailureMessage(QStringLiteral("delete Windows registry value ") + name, deleted));
}
