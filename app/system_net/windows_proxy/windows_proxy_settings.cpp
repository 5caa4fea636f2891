/*
 * Translates one connection's proxy options between the in-memory value, a JSON snapshot and
 * registry entries, and derives the switched-off and client-owned variants. The JSON reader
 * validates strictly and throws, while the registry reader infers the flags from the entries it
 * finds. The two registry functions mirror each other, so a change to how one encodes a flag needs
 * the matching change in the other. Nothing here writes to Windows; callers get new values back.
 */
#include "app/system_net/windows_proxy/windows_proxy_settings.h"

#include "app/system_net/system_net_errors.h"
#include "app/system_net/windows_proxy/proxy_server_entries.h"
#include "app/system_net/windows_proxy/registry_value_entry.h"

namespace {

// Relies on fromJson having checked the field first; at() and get() would otherwise throw the JSON
// library's own exceptions.
QString windowsProxySettingsTextField(const Json& value, const char* key)
{
    return toQString(value.at(key).get<std::string>());
}

} // namespace

Json WindowsProxySettings::toJson() const
{
    Json json = Json::object();
    json["connection"] = connection ? Json(connection->toStdString()) : Json(nullptr);
    json["flags"] = flags;
    json["server"] = server.toStdString();
    json["bypass"] = bypass.toStdString();
    json["autoUrl"] = autoUrl.toStdString();
    return json;
}

// Checks types before contents, so the conversions further down cannot fail on a type and the two
// error texts stay distinct.
WindowsProxySettings WindowsProxySettings::fromJson(const Json& value)
{
    const auto incomplete = [] { return SystemNetFormatError(QStringLiteral("Incomplete WinInet proxy snapshot")); };
    if (!value.is_object())
        throw incomplete();
    const auto field = [&](const char* key) -> const Json* {
        const auto it = value.find(key);
        return it == value.end() ? nullptr : &*it;
    };
    const Json* flags = field("flags");
    if (!flags || !flags->is_number_integer())
        throw incomplete();
    for (const char* key : { "server", "bypass", "autoUrl" }) {
        const Json* text = field(key);
        if (!text || !text->is_string())
            throw incomplete();
    }
    // A missing connection is accepted like null and means the LAN, although toJson writes the key
    // in both cases.
    const Json* connection = field("connection");
    if (connection && !connection->is_null() && !connection->is_string())
        throw incomplete();

    const auto invalid = [] { return SystemNetFormatError(QStringLiteral("Invalid WinInet proxy snapshot")); };
    // The JSON library keeps unsigned and signed integers apart, so each kind has its own test:
    // 4294967296 does not fit 32 bits and -1 is below zero, and both are refused before the cast
    // could wrap them.
    if (flags->is_number_unsigned() ? flags->get<std::uint64_t>() > 0xFFFFFFFFull : flags->get<std::int64_t>() < 0)
        throw invalid();
    WindowsProxySettings settings;
    settings.flags = static_cast<quint32>(flags->get<std::uint64_t>());
    settings.server = windowsProxySettingsTextField(value, "server");
    settings.bypass = windowsProxySettingsTextField(value, "bypass");
    settings.autoUrl = windowsProxySettingsTextField(value, "autoUrl");
    if (connection && connection->is_string())
        settings.connection = toQString(connection->get<std::string>());
    const QChar nul(u'\0');
    // Windows takes these options as NUL-terminated text, so an embedded NUL would cut the value
    // short. An empty connection name would not count as the LAN, which isLan() recognises by
    // absence alone.
    if (settings.server.contains(nul) || settings.bypass.contains(nul) || settings.autoUrl.contains(nul)
        || (settings.connection && (settings.connection->contains(nul) || settings.connection->isEmpty())))
        throw invalid();
    return settings;
}

bool WindowsProxySettings::sameAs(const WindowsProxySettings& other) const
{
    return connection == other.connection && flags == other.flags && server.compare(other.server, Qt::CaseInsensitive) == 0
        && bypass == other.bypass && autoUrl == other.autoUrl;
}

WindowsProxySettings WindowsProxySettings::disabledCopy() const
{
    WindowsProxySettings copy = *this;
    // Automatic configuration survives: flags 7 become (7 & ~2) | 1 = 5, which still holds
    // kAutoProxyUrl.
    copy.flags = (flags & ~kProxy) | kDirect;
    copy.server.clear();
    return copy;
}

WindowsProxySettings WindowsProxySettings::ownedCopy(int httpPort, const QString& bypassList) const
{
    // Starts from defaults rather than from *this, so earlier automatic flags do not carry over;
    // only the connection does.
    WindowsProxySettings copy;
    copy.connection = connection;
    copy.flags = kDirect | kProxy;
    copy.server = QStringLiteral("127.0.0.1:") + QString::number(httpPort);
    copy.bypass = bypassList;
    return copy;
}

bool WindowsProxySettings::pointsToOwnedProxy(OwnedPorts ports) const
{
    // Server text can remain while the proxy is switched off, so the flag has to be set as well.
    return (flags & kProxy) != 0 && proxyServerPointsToOwnedPorts(server, ports);
}

Json WindowsProxySettings::toRegistryValues() const
{
    Json values = Json::object();
    values[InternetSettingsValue::kProxyEnable] = registryDwordEntry((flags & kProxy) ? QStringLiteral("1") : QStringLiteral("0"));
    values[InternetSettingsValue::kProxyServer] = registryEntry(QStringLiteral("REG_SZ"), server);
    values[InternetSettingsValue::kProxyOverride] = registryEntry(QStringLiteral("REG_SZ"), bypass);
    // The URL goes out only with its flag, because fromRegistry reads a non-empty URL as
    // kAutoProxyUrl; an inactive URL would come back switched on.
    values[InternetSettingsValue::kAutoConfigUrl]
        = (flags & kAutoProxyUrl) ? registryEntry(QStringLiteral("REG_SZ"), autoUrl) : registryEntryAbsent();
    values[InternetSettingsValue::kAutoDetect] = registryDwordEntry((flags & kAutoDetect) ? QStringLiteral("1") : QStringLiteral("0"));
    return values;
}

WindowsProxySettings WindowsProxySettings::fromRegistry(const Json& snapshot)
{
    using namespace InternetSettingsValue;
    WindowsProxySettings settings;
    settings.server = registryEntryText(registryEntryOf(snapshot, QString::fromLatin1(kProxyServer)));
    settings.autoUrl = registryEntryText(registryEntryOf(snapshot, QString::fromLatin1(kAutoConfigUrl)));
    settings.bypass = registryEntryText(registryEntryOf(snapshot, QString::fromLatin1(kProxyOverride)));
    const bool enabled = parseRegistryNumber(registryEntryOf(snapshot, QString::fromLatin1(kProxyEnable))) == 1;
    // None of the five values stands for kDirect, so it is set in both cases, and an enabled proxy
    // without a server counts as direct. Enabled with a server, no URL and detection on gives 3 |
    // 8 = 11.
    settings.flags = (enabled && !settings.server.isEmpty()) ? (kDirect | kProxy) : kDirect;
    if (!settings.autoUrl.isEmpty())
        settings.flags |= kAutoProxyUrl;
    if (parseRegistryNumber(registryEntryOf(snapshot, QString::fromLatin1(InternetSettingsValue::kAutoDetect))) == 1)
        settings.flags |= kAutoDetect;
    return settings;
}
