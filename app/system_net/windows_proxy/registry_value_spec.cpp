#include "app/system_net/windows_proxy/registry_value_spec.h"

#include "app/runtime/json_readers.h"
#include "app/system_net/windows_proxy/proxy_server_entries.h"
#include "app/system_net/windows_proxy/windows_bypass_list.h"

QStringList InternetSettingsValue::all()
{
    return { QString::fromLatin1(kProxyEnable), QString::fromLatin1(kProxyServer), QString::fromLatin1(kProxyOverride),
        QString::fromLatin1(kAutoConfigUrl), QString::fromLatin1(kAutoDetect) };
}

Json registrySpecAbsent()
{
    return Json { { "exists", false } };
}

Json registrySpec(const QString& type, const QString& data)
{
    return Json { { "exists", true }, { "type", type.toStdString() }, { "data", data.toStdString() } };
}

Json registryDwordSpec(const QString& data)
{
    return registrySpec(QStringLiteral("REG_DWORD"), data);
}

bool registrySpecExists(const Json& spec)
{
    if (!spec.is_object())
        return false;
    const auto it = spec.find("exists");
    return it != spec.end() && it->is_boolean() && it->get<bool>();
}

std::optional<QString> registrySpecType(const Json& spec)
{
    if (!spec.is_object())
        return std::nullopt;
    const auto text = jsonString(jsonEntry(spec, "type"));
    return text ? std::optional<QString>(toQString(*text)) : std::nullopt;
}

std::optional<QString> registrySpecData(const Json& spec)
{
    if (!spec.is_object())
        return std::nullopt;
    const auto text = jsonString(jsonEntry(spec, "data"));
    return text ? std::optional<QString>(toQString(*text)) : std::nullopt;
}

QString registrySpecText(const Json& spec)
{
    if (!registrySpecExists(spec))
        return {};
    return registrySpecData(spec).value_or(QString()).trimmed();
}

Json registrySpecOf(const Json& snapshot, const QString& name)
{
    if (snapshot.is_object()) {
        const auto it = snapshot.find(name.toStdString());
        if (it != snapshot.end() && it->is_object())
            return *it;
    }
    return registrySpecAbsent();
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

std::optional<qint64> parseRegistryNumber(const Json& spec)
{
    return parseRegistryNumber(registrySpecData(spec));
}

bool registryValueSpecEquals(const Json& a, const Json& b)
{
    if (!a.is_object() || !b.is_object())
        return false;
    const bool existsA = registrySpecExists(a);
    if (existsA != registrySpecExists(b))
        return false;
    if (!existsA)
        return true;
    const auto type = registrySpecType(a);
    if (type != registrySpecType(b))
        return false;
    if (type == QStringLiteral("REG_DWORD"))
        return parseRegistryNumber(a) == parseRegistryNumber(b);
    return registrySpecData(a) == registrySpecData(b);
}

Json stripOwnedRegistryValues(const Json& snapshot, OwnedPorts ports, const WindowsBypassList& bypass)
{
    const QString server = registrySpecText(registrySpecOf(snapshot, QString::fromLatin1(InternetSettingsValue::kProxyServer)));
    if (server.isEmpty() || !proxyServerPointsToOwnedPorts(server, ports))
        return snapshot;
    Json stripped = snapshot.is_object() ? snapshot : Json::object();
    stripped[InternetSettingsValue::kProxyEnable] = registryDwordSpec(QStringLiteral("0"));
    stripped[InternetSettingsValue::kProxyServer] = registrySpecAbsent();
    const Json override = registrySpecOf(snapshot, QString::fromLatin1(InternetSettingsValue::kProxyOverride));
    if (registrySpecExists(override)) {
        Json cleaned = override;
        cleaned["data"] = bypass.removeOwned(registrySpecText(override)).toStdString();
        stripped[InternetSettingsValue::kProxyOverride] = cleaned;
    }
    return stripped;
}
