#include "app/system_net/windows_proxy/windows_proxy_route.h"

#include "app/log/secure_logger.h"
#include "app/runtime/spawn.h"
#include "app/system_net/system_net_errors.h"
#include "app/system_net/windows_proxy/connection_settings_blob.h"
#include "app/system_net/windows_proxy/desktop_proxy_state.h"
#include "app/system_net/windows_proxy/proxy_server_entries.h"
#include "app/system_net/windows_proxy/registry_value_entry.h"

namespace {

const QString kWindowsProxyRouteLog = QStringLiteral("[KilnCore] ");

QString windowsProxyRouteQuoted(const QString& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QString windowsProxyRouteName(const char* value)
{
    return QString::fromLatin1(value);
}

const WindowsProxySettings* lanOf(const QList<WindowsProxySettings>& records)
{
    for (const auto& record : records) {
        if (record.isLan())
            return &record;
    }
    return nullptr;
}

} // namespace

WindowsProxyRoute::WindowsProxyRoute(WindowsProxyAccess& access)
    : m_access(access)
{
}

QCoro::Task<void> WindowsProxyRoute::apply(std::optional<Json> snapshot, OwnedPorts ports, AppliedWindowsProxy& applied)
{
    using namespace InternetSettingsValue;
    const QString expectedServer = QStringLiteral("127.0.0.1:") + QString::number(ports.http);
    if (!snapshot)
        throw SystemNetStateError(QStringLiteral("Missing pre-write Windows proxy snapshot"));
    const QList<WindowsProxySettings> records = DesktopProxyState::snapshotConnections(*snapshot);
    if (!lanOf(records))
        throw SystemNetStateError(QStringLiteral("Missing pre-write LAN configuration"));

    const auto incomplete = snapshot->find("connectionsIncomplete");
    applied.incomplete = incomplete != snapshot->end() && incomplete->is_boolean() && incomplete->get<bool>();
    applied.connections.clear();
    const auto stored = snapshot->find("appliedConnections");
    if (stored != snapshot->end() && stored->is_array()) {
        for (const Json& record : *stored)
            applied.connections << WindowsProxySettings::fromJson(record);
    } else {
        for (const auto& record : records)
            applied.connections << record.ownedCopy(ports.http, m_access.bypassList().merge(record.bypass));
    }

    const Json rollback = co_await m_access.readInternetSettingsValues();
    const WindowsProxySettings* lan = lanOf(applied.connections);
    if (!lan)
        throw SystemNetStateError(QStringLiteral("Missing pre-write LAN configuration"));
    const WindowsProxySettings lanTarget = *lan;
    const QString expectedBypass = lanTarget.bypass;

    const QList<std::pair<QString, Json>> writes {
        { windowsProxyRouteName(kAutoConfigUrl), registryEntryAbsent() },
        { windowsProxyRouteName(kAutoDetect), registryDwordEntry(QStringLiteral("0")) },
        { windowsProxyRouteName(kProxyServer), registryEntry(QStringLiteral("REG_SZ"), expectedServer) },
        { windowsProxyRouteName(kProxyOverride), registryEntry(QStringLiteral("REG_SZ"), expectedBypass) },
        { windowsProxyRouteName(kProxyEnable), registryDwordEntry(QStringLiteral("1")) },
    };
    std::exception_ptr writeFailure;
    for (const auto& [valueName, entry] : writes) {
        try {
            co_await m_access.writeInternetSettingsValue(valueName, entry);
        } catch (...) {
            writeFailure = std::current_exception();
            break;
        }
    }
    if (writeFailure) {
        appLog(
            kWindowsProxyRouteLog + QStringLiteral("Legacy proxy DWORD write failed, rolling back: ") + systemNetErrorText(writeFailure));
        QList<Future<void>> restores;
        for (const QString& value : all())
            restores << toFuture(m_access.writeInternetSettingsValue(value, registryEntryOf(rollback, value)));
        for (const auto& restore : restores) {
            try {
                co_await restore;
            } catch (...) {
            }
        }
        try {
            co_await m_access.refreshInternetSettings();
        } catch (...) {
        }
        std::rethrow_exception(writeFailure);
    }

    bool lanApplied = false;
    try {
        co_await m_access.applyConnectionSettings(lanTarget);
        lanApplied = true;
    } catch (const std::exception& error) {
        appLog(kWindowsProxyRouteLog
            + QStringLiteral("WinInet per-connection apply failed (retaining Core; verify will report degradation): ")
            + systemNetErrorText(error));
    }
    if (!lanApplied) {
        try {
            co_await m_access.refreshInternetSettings();
        } catch (...) {
        }
    }
    // Dial-up entries that could not be applied are reported as the partial apply below; the
    // verification looks at what was written.
    QList<WindowsProxySettings> written;
    const QList<WindowsProxySettings> targets = applied.connections;
    for (const auto& record : targets) {
        if (record.isLan()) {
            written << record;
            continue;
        }
        try {
            co_await m_access.applyAndConfirmConnectionSettings(record);
            written << record;
        } catch (...) {
            applied.incomplete = true;
        }
    }
    co_await verifyWindowsProxyApplied(expectedBypass, expectedServer, written);
    if (applied.incomplete)
        throw SystemNetStateError(QStringLiteral("System proxy applied partially; some RAS profiles could not be verified"));
}

QCoro::Task<QStringList> WindowsProxyRoute::registryMismatches(QString expectedBypass, QString expectedServer)
{
    using namespace InternetSettingsValue;
    const Json values = co_await m_access.readInternetSettingsValues();
    QStringList mismatches;
    const Json enable = registryEntryOf(values, windowsProxyRouteName(kProxyEnable));
    const auto enabled = parseRegistryNumber(enable);
    if (enabled != 1)
        mismatches << QStringLiteral("ProxyEnable=") + (enabled ? QString::number(*enabled) : QStringLiteral("n/a"))
                + QStringLiteral(" (expected 1)");
    const QString server = registryEntryData(registryEntryOf(values, windowsProxyRouteName(kProxyServer))).value_or(QString()).trimmed();
    if (!registryEntryExists(registryEntryOf(values, windowsProxyRouteName(kProxyServer)))
        || server.compare(expectedServer, Qt::CaseInsensitive) != 0)
        mismatches << QStringLiteral("ProxyServer=") + windowsProxyRouteQuoted(server) + QStringLiteral(" (expected ")
                + windowsProxyRouteQuoted(expectedServer) + QLatin1Char(')');
    const QString override
        = registryEntryData(registryEntryOf(values, windowsProxyRouteName(kProxyOverride))).value_or(QString()).trimmed();
    if (!registryEntryExists(registryEntryOf(values, windowsProxyRouteName(kProxyOverride))) || override != expectedBypass)
        mismatches << QStringLiteral("ProxyOverride=") + windowsProxyRouteQuoted(override) + QStringLiteral(" (expected ")
                + windowsProxyRouteQuoted(expectedBypass) + QLatin1Char(')');
    const Json autoConfig = registryEntryOf(values, windowsProxyRouteName(kAutoConfigUrl));
    if (registryEntryExists(autoConfig) && !registryEntryText(autoConfig).isEmpty())
        mismatches << QStringLiteral("AutoConfigURL still set (")
                + windowsProxyRouteQuoted(registryEntryData(autoConfig).value_or(QString())) + QLatin1Char(')');
    const auto detect = parseRegistryNumber(registryEntryOf(values, windowsProxyRouteName(kAutoDetect)));
    if (detect && *detect != 0)
        mismatches << QStringLiteral("AutoDetect=") + QString::number(*detect) + QStringLiteral(" (expected 0)");
    co_return mismatches;
}

QCoro::Task<void> WindowsProxyRoute::verifyWindowsProxyApplied(
    QString expectedBypass, QString expectedServer, QList<WindowsProxySettings> applied)
{
    QStringList mismatches;
    for (int attempt = 0; attempt < kVerifyAttempts; ++attempt) {
        if (attempt > 0)
            co_await delay(kVerifyPause);
        mismatches = co_await registryMismatches(expectedBypass, expectedServer);
        if (mismatches.isEmpty()) {
            if (applied.isEmpty())
                throw SystemNetStateError(QStringLiteral("No WinInet expectation for the active session"));
            for (const auto& record : std::as_const(applied)) {
                const WindowsProxySettings live = co_await m_access.readConnectionSettingsInWorker(record.connection);
                if (!live.sameAs(record))
                    mismatches << QStringLiteral("WinInet connection configuration differs");
            }
        }
        if (mismatches.isEmpty())
            co_return;
    }
    const QString message = QStringLiteral("Windows proxy verify mismatch after apply: ") + mismatches.join(QStringLiteral("; "))
        + QStringLiteral(". The proxy registry was written but did not read back as applied, so traffic is probably NOT going through "
                         "the proxy. Point your browser at the local proxy port manually, or switch to TUN/Global mode.");
    appLog(kWindowsProxyRouteLog + message);
    throw SystemNetStateError(message);
}

QCoro::Task<bool> WindowsProxyRoute::disableOwnedProxyByPort(std::optional<int> httpPort, int socksPort)
{
    using namespace InternetSettingsValue;
    WindowsProxySettings lan;
    if (httpPort)
        lan = co_await m_access.readConnectionSettingsInWorker(std::nullopt);
    co_await clearOwnedConnectionBlobs(httpPort, socksPort);
    if (!httpPort)
        co_return false;
    const OwnedPorts ports { *httpPort, socksPort };

    Future<Json> enableRead = toFuture(m_access.readInternetSettingsValue(windowsProxyRouteName(kProxyEnable)));
    Future<Json> serverRead = toFuture(m_access.readInternetSettingsValue(windowsProxyRouteName(kProxyServer)));
    const Json enable = co_await enableRead;
    const Json server = co_await serverRead;
    const QString serverText = registryEntryText(server);
    const bool enabled = registryEntryExists(enable) && parseRegistryNumber(enable) == 1;
    if (enabled && proxyServerPointsToOwnedPorts(serverText, ports)) {
        co_await m_access.writeInternetSettingsValue(windowsProxyRouteName(kProxyEnable), registryDwordEntry(QStringLiteral("0")));
        if (!serverText.isEmpty())
            co_await m_access.writeInternetSettingsValue(windowsProxyRouteName(kProxyServer), registryEntryAbsent());
        co_await m_access.refreshInternetSettings();
        if (lan.pointsToOwnedProxy(ports)) {
            bool disabled = false;
            try {
                co_await m_access.applyAndConfirmConnectionSettings(lan.disabledCopy());
                disabled = true;
            } catch (const std::exception& error) {
                appLog(kWindowsProxyRouteLog + QStringLiteral("WinInet proxy disable failed, falling back to registry refresh only: ")
                    + systemNetErrorText(error));
            }
            if (!disabled)
                co_await m_access.refreshInternetSettings();
        }
        co_await clearOwnedConnectionBlobs(httpPort, socksPort);
        co_await verifyOwnedProxyDisabled(ports);
        co_return true;
    }
    appLog(kWindowsProxyRouteLog + QStringLiteral("proxy_restore_skipped_foreign platform=windows"));
    if (parseRegistryNumber(enable) != 1)
        co_await verifyOwnedProxyDisabled(ports);
    co_return false;
}

QCoro::Task<void> WindowsProxyRoute::clearOwnedConnectionBlobs(std::optional<int> httpPort, int socksPort)
{
    if (!httpPort)
        co_return;
    const OwnedPorts ports { *httpPort, socksPort };
    const QString subkey = QString::fromLatin1(ConnectionSettingsBlob::kConnectionsSubkey);
    for (const char* blobName : { ConnectionSettingsBlob::kDefaultConnectionSettings, ConnectionSettingsBlob::kSavedLegacySettings }) {
        const QString valueName = windowsProxyRouteName(blobName);
        try {
            const auto value = m_access.queryRegistryValue(RegistryRoot::currentUser, subkey, valueName);
            if (!value || !ConnectionSettingsBlob::advertisesOwnedProxy(value->data, ports))
                continue;
            const auto cleared = ConnectionSettingsBlob::clearProxy(value->data);
            if (!cleared)
                continue;
            m_access.writeRegistryBytes(*cleared, RegistryRoot::currentUser, subkey, RegistryValue::kBinary, valueName);
            appLog(kWindowsProxyRouteLog + QStringLiteral("Windows ") + valueName
                + QStringLiteral(" still advertised our proxy after disable; cleared PROXY_TYPE_PROXY directly"));
        } catch (const std::exception& error) {
            appLog(kWindowsProxyRouteLog + QStringLiteral("Windows ") + valueName + QStringLiteral(" proxy clear failed: ")
                + systemNetErrorText(error));
        }
    }
    co_await m_access.refreshInternetSettings();
}

QCoro::Task<void> WindowsProxyRoute::verifyOwnedProxyDisabled(OwnedPorts ports)
{
    using namespace InternetSettingsValue;
    const Json enable = co_await m_access.readInternetSettingsValue(windowsProxyRouteName(kProxyEnable));
    const auto enabled = parseRegistryNumber(enable);
    if (enabled && *enabled != 0)
        throw SystemNetStateError(QStringLiteral("Windows ProxyEnable is not 0 after disable"));
    const Json server = co_await m_access.readInternetSettingsValue(windowsProxyRouteName(kProxyServer));
    if (proxyServerPointsToOwnedPorts(registryEntryText(server), ports))
        throw SystemNetStateError(QStringLiteral("Windows ProxyServer still points to owned proxy after disable"));
    const QString subkey = QString::fromLatin1(ConnectionSettingsBlob::kConnectionsSubkey);
    for (const char* blobName : { ConnectionSettingsBlob::kDefaultConnectionSettings, ConnectionSettingsBlob::kSavedLegacySettings }) {
        const QString valueName = windowsProxyRouteName(blobName);
        std::optional<RegistryValue> value;
        try {
            value = m_access.queryRegistryValue(RegistryRoot::currentUser, subkey, valueName);
        } catch (const std::exception& error) {
            appLog(kWindowsProxyRouteLog + QStringLiteral("Windows ") + valueName + QStringLiteral(" read failed during verify: ")
                + systemNetErrorText(error));
            continue;
        }
        if (value && ConnectionSettingsBlob::advertisesOwnedProxy(value->data, ports))
            throw SystemNetStateError(QStringLiteral("Windows ") + valueName
                + QStringLiteral(" still advertises our proxy after disable — browsers would keep dialling a port we no longer serve"));
    }
}
