#include "app/system_net/posix/kde_proxy_settings.h"

#include "app/log/secure_logger.h"
#include "app/system_net/system_command_runner.h"
#include "app/system_net/system_net_errors.h"
#include "app/system_net/windows_proxy/proxy_server_entries.h"

namespace {

const QString kFile = QStringLiteral("kioslaverc");
const QString kGroup = QStringLiteral("Proxy Settings");
const QString kKdeProxySettingsLoopback = QStringLiteral("127.0.0.1");

QStringList groupArgs(const QString& key)
{
    return { QStringLiteral("--file"), kFile, QStringLiteral("--group"), kGroup, QStringLiteral("--key"), key };
}

QString httpProxyText(int port)
{
    return QStringLiteral("http://") + kKdeProxySettingsLoopback + QLatin1Char(' ') + QString::number(port);
}

QString socksProxyText(int port)
{
    return QStringLiteral("socks://") + kKdeProxySettingsLoopback + QLatin1Char(' ') + QString::number(port);
}

} // namespace

QStringList KdeProxySettings::keys()
{
    return { QStringLiteral("httpProxy"), QStringLiteral("httpsProxy"), QStringLiteral("socksProxy"), QStringLiteral("ftpProxy"),
        QStringLiteral("NoProxyFor"), QStringLiteral("ProxyType") };
}

KdeProxySettings::KdeProxySettings(LinuxCommandRunner& commands)
    : m_commands(commands)
{
}

QString KdeProxySettings::kreadconfigFor(const QString& kwriteconfig)
{
    QString reader = kwriteconfig;
    return reader.replace(QStringLiteral("kwriteconfig"), QStringLiteral("kreadconfig"));
}

std::optional<std::pair<QString, int>> KdeProxySettings::parseProxyUrl(const QString& text)
{
    QString rest = text.trimmed();
    const qsizetype scheme = rest.indexOf(QStringLiteral("://"));
    if (scheme >= 0)
        rest = rest.mid(scheme + 3);
    qsizetype split = rest.lastIndexOf(QLatin1Char(' '));
    if (split < 0)
        split = rest.lastIndexOf(QLatin1Char(':'));
    if (split <= 0)
        return std::nullopt;
    bool ok = false;
    const int port = rest.mid(split + 1).trimmed().toInt(&ok);
    if (!ok)
        return std::nullopt;
    return std::pair<QString, int> { rest.left(split).trimmed().toLower(), port };
}

QCoro::Task<std::optional<QString>> KdeProxySettings::findKwriteconfig()
{
    const QStringList candidates { QStringLiteral("kwriteconfig6"), QStringLiteral("kwriteconfig5") };
    const QStringList version { QStringLiteral("--version") };
    for (const QString& candidate : candidates) {
        try {
            co_await m_commands.start(candidate, version);
            co_return candidate;
        } catch (const std::exception&) {
        }
    }
    co_return std::nullopt;
}

QCoro::Task<void> KdeProxySettings::reparseConfiguration()
{
    try {
        const QStringList arguments { QStringLiteral("--type=signal"), QStringLiteral("/KIO/Scheduler"),
            QStringLiteral("org.kde.KIO.Scheduler.reparseSlaveConfiguration"), QStringLiteral("string:") };
        const ProcessOutput output = co_await m_commands.start(QStringLiteral("dbus-send"), arguments);
        if (output.exitCode != 0 || output.crashed)
            appLog(QStringLiteral("[SystemRoute] Linux (KDE) dbus-send reparseSlaveConfiguration failed: exit=")
                + QString::number(output.exitCode));
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[SystemRoute] Linux (KDE) dbus-send reparseSlaveConfiguration threw: ") + systemNetErrorText(error));
    }
}

QCoro::Task<QString> KdeProxySettings::read(QString kwriteconfig, QString key)
{
    const ProcessOutput output = co_await m_commands.run(kreadconfigFor(kwriteconfig), groupArgs(key), QStringLiteral("read KDE ") + key);
    QString text = decodeCommandOutput(output.standardOutput);
    // kreadconfig ends the value with one line break of its own.
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    co_return text;
}

QCoro::Task<void> KdeProxySettings::write(QString kwriteconfig, QString key, QString value)
{
    QStringList arguments = groupArgs(key);
    arguments << value;
    co_await m_commands.run(kwriteconfig, arguments, QStringLiteral("set KDE ") + key);
}

QCoro::Task<void> KdeProxySettings::remove(QString kwriteconfig, QString key)
{
    QStringList arguments = groupArgs(key);
    arguments << QStringLiteral("--delete");
    co_await m_commands.run(kwriteconfig, arguments, QStringLiteral("delete KDE ") + key);
}

QCoro::Task<bool> KdeProxySettings::canRead(QString kwriteconfig)
{
    try {
        co_await read(kwriteconfig, QStringLiteral("ProxyType"));
        co_return true;
    } catch (const std::exception&) {
    }
    co_return false;
}

QCoro::Task<QList<std::pair<QString, QString>>> KdeProxySettings::readCurrent(QString kwriteconfig)
{
    QList<std::pair<QString, QString>> values;
    for (const QString& key : keys())
        values.append({ key, co_await read(kwriteconfig, key) });
    co_return values;
}

QCoro::Task<void> KdeProxySettings::apply(QString kwriteconfig, OwnedPorts ports, QStringList noProxy)
{
    co_await write(kwriteconfig, QStringLiteral("httpProxy"), httpProxyText(ports.http));
    co_await write(kwriteconfig, QStringLiteral("httpsProxy"), httpProxyText(ports.http));
    if (ports.socks > 0)
        co_await write(kwriteconfig, QStringLiteral("socksProxy"), socksProxyText(ports.socks));
    co_await write(kwriteconfig, QStringLiteral("NoProxyFor"), noProxy.join(QLatin1Char(',')));
    co_await write(kwriteconfig, QStringLiteral("ProxyType"), QStringLiteral("1"));
}

QCoro::Task<void> KdeProxySettings::verify(QString kwriteconfig, OwnedPorts ports, QStringList noProxy)
{
    QStringList mismatches;
    const auto expect = [&](const QString& key, const QString& read, const QString& wanted) {
        if (read != wanted)
            mismatches << key + QLatin1Char('=') + read;
    };
    expect(QStringLiteral("ProxyType"), co_await read(kwriteconfig, QStringLiteral("ProxyType")), QStringLiteral("1"));
    expect(QStringLiteral("httpProxy"), co_await read(kwriteconfig, QStringLiteral("httpProxy")), httpProxyText(ports.http));
    expect(QStringLiteral("httpsProxy"), co_await read(kwriteconfig, QStringLiteral("httpsProxy")), httpProxyText(ports.http));
    if (ports.socks > 0)
        expect(QStringLiteral("socksProxy"), co_await read(kwriteconfig, QStringLiteral("socksProxy")), socksProxyText(ports.socks));
    expect(QStringLiteral("NoProxyFor"), co_await read(kwriteconfig, QStringLiteral("NoProxyFor")), noProxy.join(QLatin1Char(',')));
    if (!mismatches.isEmpty())
        throw SystemNetStateError(QStringLiteral("KDE proxy did not read back as applied: ") + mismatches.join(QStringLiteral("; ")));
}

QCoro::Task<bool> KdeProxySettings::pointsAt(QString kwriteconfig, OwnedPorts ports, bool requireManual)
{
    if (requireManual) {
        const QString type = co_await read(kwriteconfig, QStringLiteral("ProxyType"));
        if (type.trimmed() != QLatin1String("1"))
            co_return false;
    }
    const auto proxy = parseProxyUrl(co_await read(kwriteconfig, QStringLiteral("httpProxy")));
    co_return proxy&& isLoopbackProxyHost(proxy->first) && proxy->second == ports.http;
}

QCoro::Task<QStringList> KdeProxySettings::noProxyFor(QString kwriteconfig)
{
    const QString text = co_await read(kwriteconfig, QStringLiteral("NoProxyFor"));
    QStringList entries;
    for (const QString& entry : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
        entries << entry.trimmed();
    co_return entries;
}

QCoro::Task<void> KdeProxySettings::switchOff(QString kwriteconfig)
{
    co_await write(kwriteconfig, QStringLiteral("ProxyType"), QStringLiteral("0"));
}

ProxyBackupStore::Desktop KdeProxySettings::backup(QString kwriteconfig)
{
    ProxyBackupStore::Desktop desktop;
    desktop.label = QStringLiteral("KDE");
    desktop.markerKey = QString::fromLatin1(kMarkerKey);
    desktop.prefix = QString::fromLatin1(kPrefix);
    for (const QString& key : keys()) {
        desktop.entries.append(ProxyBackupStore::Entry {
            key,
            [this, kwriteconfig, key](QString saved) -> QCoro::Task<void> { co_await write(kwriteconfig, key, saved); },
            [this, kwriteconfig, key]() -> QCoro::Task<void> { co_await remove(kwriteconfig, key); },
        });
    }
    desktop.fallback
        = [this, kwriteconfig]() -> QCoro::Task<void> { co_await write(kwriteconfig, QStringLiteral("ProxyType"), QStringLiteral("0")); };
    return desktop;
}
