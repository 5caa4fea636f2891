#include "app/system_net/windows_proxy/registry_value_entry.h"

#include "app/runtime/json_readers.h"
#include "app/system_net/windows_proxy/proxy_server_entries.h"
#include "app/system_net/windows_proxy/windows_bypass_list.h"

QStringList InternetSettingsValue::all()
{
    return { QString::fromLatin1(kProxyEnable), QString::fromLatin1(kProxyServer), QString::fromLatin1(kProxyOverride),
        QString::fromLatin1(kAutoConfigUrl), QString::fromLatin1(kAutoDetect) };
}

Json registryEntryAbsent()
{
    return Json { { "exists", false } };
}

Json registryEntry(const QString& type, const QString& data)
{
    return Json { { "exists", true }, { "type", type.toStdString() }, { "data", data.toStdString() } };
}

Json registryDwordEntry(const QString& data)
{
    return registryEntry(QStringLiteral("REG_DWORD"), data);
}

bool registryEntryExists(const Json& entry)
{
    if (!entry.is_object())
        return false;
    const auto it = entry.find("exists");
    return it != entry.end() && it->is_boolean() && it->get<bool>();
}

std::optional<QString> registryEntryType(const Json& entry)
{
    if (!entry.is_object())
        return std::nullopt;
    const auto text = jsonString(jsonEntry(entry, "type"));
    return text ? std::optional<QString>(toQString(*text)) : std::nullopt;
}

std::optional<QString> registryEntryData(const Json& entry)
{
    if (!entry.is_object())
        return std::nullopt;
    const auto text = jsonString(jsonEntry(entry, "data"));
    return text ? std::optional<QString>(toQString(*text)) : std::nullopt;
}

QString registryEntryText(const Json& entry)
{
    if (!registryEntryExists(entry))
        return {};
    return registryEntryData(entry).value_or(QString()).trimmed();
}

Json registryEntryOf(const Json& snapshot, const QString& name)
{
    if (snapshot.is_object()) {
        const auto it = snapshot.find(name.toStdString());
        if (it != snapshot.end() && it->is_object())
            return *it;
    }
    return registryEntryAbsent();
}

std::optional<qint64> parseRegistryNumber(const std::optional<QString>& data)
{
    if (!data)
        return std::nullopt;
    const QString text = data->trimmed();
    if (text.isEmpty())
        return std::nullopt;
    bool ok = false;
    qint64 value = 0;
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        value = text.mid(2).toLongLong(&ok, 16);
    else
        value = text.toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

std::optional<qint64> parseRegistryNumber(const Json& entry)
{
    return parseRegistryNumber(registryEntryData(entry));
}

bool registryValueEntryEquals(const Json& a, const Json& b)
{
    if (!a.is_object() || !b.is_object())
        return false;
    const bool existsA = registryEntryExists(a);
    if (existsA != registryEntryExists(b))
        return false;
    if (!existsA)
        return true;
    const auto type = registryEntryType(a);
    if (type != registryEntryType(b))
        return false;
    if (type == QStringLiteral("REG_DWORD"))
        return parseRegistryNumber(a) == parseRegistryNumber(b);
    return registryEntryData(a) == registryEntryData(b);
}

Json stripOwnedRegistryValues(const Json& snapshot, OwnedPorts ports, const WindowsBypassList& bypass)
{
    const QString server = registryEntryText(registryEntryOf(snapshot, QString::fromLatin1(InternetSettingsValue::kProxyServer)));
    if (server.isEmpty() || !proxyServerPointsToOwnedPorts(server, ports))
        return snapshot;
    Json stripped = snapshot.is_object() ? snapshot : Json::object();
    stripped[InternetSettingsValue::kProxyEnable] = registryDwordEntry(QStringLiteral("0"));
    stripped[InternetSettingsValue::kProxyServer] = registryEntryAbsent();
    const Json override = registryEntryOf(snapshot, QString::fromLatin1(InternetSettingsValue::kProxyOverride));
    if (registryEntryExists(override)) {
        Json cleaned = override;
        cleaned["data"] = bypass.removeOwned(registryEntryText(override)).toStdString();
        stripped[InternetSettingsValue::kProxyOverride] = cleaned;
    }
    return stripped;
}
