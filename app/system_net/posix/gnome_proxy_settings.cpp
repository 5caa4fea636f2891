#include "app/system_net/posix/gnome_proxy_settings.h"

#include "app/system_net/posix/gvariant_text.h"
#include "app/system_net/system_command_runner.h"
#include "app/system_net/system_net_errors.h"
#include "app/system_net/windows_proxy/proxy_server_entries.h"

namespace {

const QString kGsettings = QStringLiteral("gsettings");
const QString kRoot = QStringLiteral("org.gnome.system.proxy");
const QString kLoopback = QStringLiteral("127.0.0.1");

} // namespace

QList<GnomeProxySettings::Key> GnomeProxySettings::keys()
{
    const QString http = kRoot + QStringLiteral(".http");
    const QString https = kRoot + QStringLiteral(".https");
    const QString socks = kRoot + QStringLiteral(".socks");
    return {
        { QStringLiteral("http_host"), http, QStringLiteral("host") },
        { QStringLiteral("http_port"), http, QStringLiteral("port") },
        { QStringLiteral("https_host"), https, QStringLiteral("host") },
        { QStringLiteral("https_port"), https, QStringLiteral("port") },
        { QStringLiteral("socks_host"), socks, QStringLiteral("host") },
        { QStringLiteral("socks_port"), socks, QStringLiteral("port") },
        { QStringLiteral("ignore_hosts"), kRoot, QStringLiteral("ignore-hosts") },
        { QStringLiteral("mode"), kRoot, QStringLiteral("mode") },
    };
}

GnomeProxySettings::GnomeProxySettings(LinuxCommandRunner& commands)
    : m_commands(commands)
{
}

QCoro::Task<QString> GnomeProxySettings::get(QString schema, QString key)
{
    const QStringList arguments { QStringLiteral("get"), schema, key };
    const ProcessOutput output = co_await m_commands.run(kGsettings, arguments, QStringLiteral("get ") + schema + QLatin1Char(' ') + key);
    co_return decodeCommandOutput(output.standardOutput).trimmed();
}

QCoro::Task<void> GnomeProxySettings::set(QString schema, QString key, QString value)
{
    const QStringList arguments { QStringLiteral("set"), schema, key, value };
    co_await m_commands.run(kGsettings, arguments, QStringLiteral("set ") + schema + QLatin1Char(' ') + key);
}

QCoro::Task<bool> GnomeProxySettings::available()
{
    try {
        const QStringList arguments { QStringLiteral("get"), kRoot, QStringLiteral("mode") };
        const ProcessOutput output = co_await m_commands.start(kGsettings, arguments);
        co_return output.exitCode == 0 && !output.crashed;
    } catch (const std::exception&) {
    }
    co_return false;
}

QCoro::Task<QList<std::pair<QString, QString>>> GnomeProxySettings::readCurrent()
{
    QList<std::pair<QString, QString>> values;
    for (const Key& key : keys()) {
        QString text;
        try {
            text = co_await get(key.schema, key.key);
        } catch (const std::exception&) {
        }
        values.append({ key.name, text });
    }
    co_return values;
}

QCoro::Task<void> GnomeProxySettings::apply(OwnedPorts ports, QStringList ignoreHosts)
{
    const QString http = QString::number(ports.http);
    co_await set(kRoot + QStringLiteral(".http"), QStringLiteral("host"), GVariantText::quote(kLoopback));
    co_await set(kRoot + QStringLiteral(".http"), QStringLiteral("port"), http);
    co_await set(kRoot + QStringLiteral(".https"), QStringLiteral("host"), GVariantText::quote(kLoopback));
    co_await set(kRoot + QStringLiteral(".https"), QStringLiteral("port"), http);
    if (ports.socks > 0) {
        co_await set(kRoot + QStringLiteral(".socks"), QStringLiteral("host"), GVariantText::quote(kLoopback));
        co_await set(kRoot + QStringLiteral(".socks"), QStringLiteral("port"), QString::number(ports.socks));
    }
    co_await set(kRoot, QStringLiteral("ignore-hosts"), GVariantText::stringArray(ignoreHosts));
    co_await set(kRoot, QStringLiteral("mode"), GVariantText::quote(QStringLiteral("manual")));
}

QCoro::Task<void> GnomeProxySettings::verify(OwnedPorts ports, QStringList ignoreHosts)
{
    QStringList mismatches;
    const auto expectString = [&](const QString& label, const QString& read, const QString& wanted) {
        if (GVariantText::parseString(read) != wanted)
            mismatches << label + QStringLiteral("=") + read;
    };
    const auto expectPort = [&](const QString& label, const QString& read, int wanted) {
        if (GVariantText::parseInteger(read) != wanted)
            mismatches << label + QStringLiteral("=") + read;
    };
    expectString(QStringLiteral("mode"), co_await get(kRoot, QStringLiteral("mode")), QStringLiteral("manual"));
    expectString(QStringLiteral("http.host"), co_await get(kRoot + QStringLiteral(".http"), QStringLiteral("host")), kLoopback);
    expectPort(QStringLiteral("http.port"), co_await get(kRoot + QStringLiteral(".http"), QStringLiteral("port")), ports.http);
    expectString(QStringLiteral("https.host"), co_await get(kRoot + QStringLiteral(".https"), QStringLiteral("host")), kLoopback);
    expectPort(QStringLiteral("https.port"), co_await get(kRoot + QStringLiteral(".https"), QStringLiteral("port")), ports.http);
    if (ports.socks > 0) {
        expectString(QStringLiteral("socks.host"), co_await get(kRoot + QStringLiteral(".socks"), QStringLiteral("host")), kLoopback);
        expectPort(QStringLiteral("socks.port"), co_await get(kRoot + QStringLiteral(".socks"), QStringLiteral("port")), ports.socks);
    }
    const QString hosts = co_await get(kRoot, QStringLiteral("ignore-hosts"));
    if (GVariantText::parseStringArray(hosts) != ignoreHosts)
        mismatches << QStringLiteral("ignore-hosts=") + hosts;
    if (!mismatches.isEmpty())
        throw SystemNetStateError(QStringLiteral("GNOME proxy did not read back as applied: ") + mismatches.join(QStringLiteral("; ")));
}

QCoro::Task<bool> GnomeProxySettings::pointsAt(OwnedPorts ports, bool requireManual)
{
    if (requireManual) {
        const QString mode = co_await get(kRoot, QStringLiteral("mode"));
        if (GVariantText::parseString(mode) != QStringLiteral("manual"))
            co_return false;
    }
    const auto host = GVariantText::parseString(co_await get(kRoot + QStringLiteral(".http"), QStringLiteral("host")));
    const auto port = GVariantText::parseInteger(co_await get(kRoot + QStringLiteral(".http"), QStringLiteral("port")));
    co_return host&& isLoopbackProxyHost(host->trimmed().toLower()) && port == ports.http;
}

QCoro::Task<QStringList> GnomeProxySettings::ignoreHosts()
{
    co_return GVariantText::parseStringArray(co_await get(kRoot, QStringLiteral("ignore-hosts"))).value_or(QStringList());
}

QCoro::Task<void> GnomeProxySettings::switchOff()
{
    co_await set(kRoot, QStringLiteral("mode"), GVariantText::quote(QStringLiteral("none")));
}

ProxyBackupStore::Desktop GnomeProxySettings::backup()
{
    ProxyBackupStore::Desktop desktop;
    desktop.label = QStringLiteral("GNOME");
    desktop.markerKey = QString::fromLatin1(kMarkerKey);
    desktop.prefix = QString::fromLatin1(kPrefix);
    for (const Key& key : keys()) {
        desktop.entries.append(ProxyBackupStore::Entry {
            key.name,
            [this, key](QString saved) -> QCoro::Task<void> { co_await set(key.schema, key.key, saved); },
            []() -> QCoro::Task<void> { co_return; },
        });
    }
    desktop.fallback = [this]() -> QCoro::Task<void> { co_await set(kRoot, QStringLiteral("mode"), QStringLiteral("none")); };
    return desktop;
}
