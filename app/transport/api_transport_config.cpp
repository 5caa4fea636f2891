#include "app/transport/api_transport_config.h"

#include "app/transport/doh_resolver.h"
#include "app/transport/reply_format_error.h"

#include <QRegularExpression>
#include <QUrl>

namespace {

[[noreturn]] void refuse(const char* name)
{
    throw ReplyFormatError(QString::fromLatin1(name));
}

bool positiveInteger(const Json& v)
{
    if (!v.is_number_integer())
        return false;
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>() >= 1 && v.get<std::uint64_t>() <= std::uint64_t(INT64_MAX);
    return v.get<qint64>() >= 1;
}

// A text of 1 to max characters from A-Z, a-z, 0-9, ".", "_", ":" and "-".
bool entryText(const Json& v, int max)
{
    if (!v.is_string())
        return false;
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() > size_t(max))
        return false;
    for (unsigned char c : s)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != ':' && c != '-')
            return false;
    return true;
}

Json parseEntry(const Json& item)
{
    if (!item.is_object())
        refuse("entry");
    const Json address = item.value("address", Json());
    if (!entryText(address, 253))
        refuse("address");
    const Json serverName = item.value("server_name", Json());
    if (!entryText(serverName, 253))
        refuse("server_name");
    if (serverName.get_ref<const std::string&>().find(':') != std::string::npos)
        refuse("sni");
    const Json publicKey = item.value("public_key", Json());
    if (!entryText(publicKey, 64))
        refuse("public_key");
    const QByteArray keyBytes = QByteArray::fromBase64(QByteArray::fromStdString(publicKey.get<std::string>()),
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals | QByteArray::AbortOnBase64DecodingErrors);
    if (keyBytes.size() != 32)
        refuse("public_key");
    const Json shortId = item.value("short_id", Json());
    if (!entryText(shortId, 16))
        refuse("short_id");
    const std::string& sid = shortId.get_ref<const std::string&>();
    if (sid.size() % 2 != 0 || sid.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        refuse("short_id");
    const Json port = item.value("port", Json());
    if (!port.is_number_integer() || port.get<qint64>() < 1 || port.get<qint64>() > 65535)
        refuse("port");
    const Json fingerprint = item.value("fingerprint", Json());
    if (!entryText(fingerprint, 32))
        refuse("fingerprint");
    Json entry = Json::object();
    entry["address"] = address;
    entry["port"] = port;
    entry["server_name"] = serverName;
    entry["public_key"] = publicKey;
    entry["short_id"] = shortId;
    entry["fingerprint"] = fingerprint;
    return entry;
}

QString entryHost(const Json& entry)
{
    QString host = toQString(entry.value("address", std::string())).toLower();
    while (host.startsWith(QLatin1Char('.')))
        host.remove(0, 1);
    while (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    return host;
}

QMap<QString, QStringList> parseHints(const Json& hints, const QList<Json>& entries)
{
    static const QRegularExpression hostPattern(
        QStringLiteral("^(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\\.)*[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$"));
    QMap<QString, QStringList> out;
    if (!hints.is_array() || hints.size() > 8)
        return out;
    QStringList entryHosts;
    for (const Json& e : entries)
        entryHosts.append(entryHost(e));
    for (const Json& hint : hints) {
        if (!hint.is_object())
            continue;
        const Json hosts = hint.value("hosts", Json());
        const Json ips = hint.value("ips", Json());
        if (!hosts.is_array() || hosts.empty() || hosts.size() > 16 || !ips.is_array() || ips.empty() || ips.size() > 16)
            continue;
        bool hostsOk = true;
        QStringList hostList;
        for (const Json& h : hosts) {
            const QString text = h.is_string() ? toQString(h.get<std::string>()) : QString();
            if (!h.is_string() || text.size() > 253 || !hostPattern.match(text).hasMatch()) {
                hostsOk = false;
                break;
            }
            hostList.append(text);
        }
        if (!hostsOk)
            continue;
        QStringList addresses;
        for (const Json& ip : ips) {
            if (!ip.is_string())
                continue;
            const QString text = toQString(ip.get<std::string>());
            if (!text.contains(QLatin1Char('[')) && !text.contains(QLatin1Char(']')))
                addresses.append(text);
        }
        addresses = DohResolver::normalizeAddressList(addresses);
        for (const QString& host : hostList)
            if (entryHosts.contains(host))
                out[host] = DohResolver::normalizeAddressList(out.value(host) + addresses);
    }
    return out;
}

} // namespace

QString ApiTransportConfig::originOf(const QString& text)
{
    for (QChar c : text)
        if (c.isSpace() || c == QLatin1Char('\\'))
            return QString();
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery()
        || url.hasFragment())
        return QString();
    const QString path = url.path(QUrl::FullyEncoded);
    if (!path.isEmpty() && path != QLatin1String("/"))
        return QString();
    const QString host = url.host(QUrl::FullyEncoded);
    QString origin = QStringLiteral("https://") + (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host);
    if (url.port() != -1 && url.port() != 443)
        origin += QLatin1Char(':') + QString::number(url.port());
    return origin;
}

ApiTransportConfig ApiTransportConfig::parse(const QString& payloadText, const QString& tenant)
{
    const QByteArray bytes = payloadText.toUtf8();
    if (bytes.size() > maxPayloadBytes)
        refuse("config_size");
    const std::optional<Json> parsed = parseJson(bytes);
    if (!parsed || !parsed->is_object())
        refuse("config_identity");
    const Json& p = *parsed;
    if (p.value("schema", Json()) != "api-transport@1" || p.value("scope", Json()) != tenant.toStdString()
        || !positiveInteger(p.value("revision", Json())) || !positiveInteger(p.value("expires_at", Json()))
        || !p.value("enabled", Json()).is_boolean())
        refuse("config_identity");
    ApiTransportConfig config;
    config.scope = tenant;
    config.revision = p["revision"].get<qint64>();
    config.expiresAt = p["expires_at"].get<qint64>();
    config.enabled = p["enabled"].get<bool>();

    const Json origins = p.value("origins", Json());
    if (!origins.is_array() || origins.size() > 16)
        refuse("origins");
    for (const Json& o : origins) {
        const QString origin = o.is_string() ? originOf(toQString(o.get<std::string>())) : QString();
        if (origin.isEmpty())
            refuse("origin");
        config.origins.append(origin);
    }
    const Json entries = p.value("entries", Json());
    if (!entries.is_array() || entries.size() > 8)
        refuse("entries");
    for (const Json& e : entries)
        config.entries.append(parseEntry(e));
    const Json platforms = p.value("platforms", Json());
    if (!platforms.is_array() || platforms.size() > 8)
        refuse("platforms");
    for (const Json& platform : platforms) {
        if (!platform.is_string())
            refuse("platform");
        config.platforms.append(toQString(platform.get<std::string>()));
    }
    if (config.enabled && (config.entries.isEmpty() || config.origins.isEmpty() || config.platforms.isEmpty()))
        refuse("empty_enabled_config");
    config.addressHints = parseHints(p.value("address_hints", Json()), config.entries);
    const auto fallback = p.find("https_fallback");
    config.httpsFallback = !(fallback != p.end() && fallback->is_boolean() && !fallback->get<bool>());
    return config;
}
