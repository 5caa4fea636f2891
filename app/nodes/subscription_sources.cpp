#include "app/nodes/subscription_sources.h"

#include "app/log/secure_logger.h"
#include "app/nodes/clash_proxies.h"
#include "app/nodes/node_field_pool.h"
#include "app/nodes/node_text.h"
#include "app/nodes/outbound_builders.h"
#include "app/nodes/share_links.h"
#include "app/runtime/json_readers.h"

#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

using namespace nodetext;

namespace {

const char* const kShareLinkPrefixes[] = { "vmess://", "vless://", "trojan://", "ss://", "hy2://", "hysteria2://", "tuic://", "wg://",
    "wireguard://", "anytls://", "umbrine://", "vantrel://" };

const char* const kInfoKeywords[]
    // cjk-ok: wording of the service's information nodes, matched
    = { "剩余流量", "套餐到期", "期至", "重置", "官网", "traffic", "expire", "reset", "website", "距离下次", "防止失联" };

const char* const kVolatileParams[] = { "_", "_t", "_ts", "_dc", "timestamp", "nonce", "cb", "cache_bust", "r", "v", "rand", "random" };

std::optional<QUrl> parseUrl(const QString& text)
{
    QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

// Query parameters as a form decodes them: "+" is a space, percent-escapes are UTF-8.
QString decodeQueryPart(QByteArray part)
{
    part.replace('+', ' ');
    return QUrl::fromPercentEncoding(part);
}

QList<std::pair<QString, QString>> queryItems(const QUrl& url)
{
    QList<std::pair<QString, QString>> items;
    const QByteArray query = url.query(QUrl::FullyEncoded).toUtf8();
    for (const QByteArray& piece : query.split('&')) {
        if (piece.isEmpty())
            continue;
        const qsizetype eq = piece.indexOf('=');
        items.push_back({ decodeQueryPart(eq < 0 ? piece : piece.left(eq)), eq < 0 ? QString() : decodeQueryPart(piece.mid(eq + 1)) });
    }
    return items;
}

// The last occurrence of a repeated name wins, as in a query map.
std::optional<QString> queryValue(const QUrl& url, const QString& name)
{
    std::optional<QString> found;
    for (const auto& [key, value] : queryItems(url))
        if (key == name)
            found = value;
    return found;
}

QString percentEncodeForm(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    QString out;
    static const char digits[] = "0123456789ABCDEF";
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
            out += QLatin1Char(char(c));
        } else if (c == ' ') {
            out += QLatin1Char('+');
        } else {
            out += QLatin1Char('%');
            out += QLatin1Char(digits[c >> 4]);
            out += QLatin1Char(digits[c & 15]);
        }
    }
    return out;
}

int defaultPortOf(const QString& scheme)
{
    if (scheme == QLatin1String("http") || scheme == QLatin1String("ws"))
        return 80;
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        return 443;
    if (scheme == QLatin1String("ftp"))
        return 21;
    return -1;
}

QString sha256HexOf(const QString& text)
{
    return qstringFrom(sha256Hex(text.toStdString()));
}

bool hasNonEmptyOption(const Json& options, const char* key)
{
    const Json* value = jsonEntry(options, key);
    if (!value || value->is_null() || value->is_boolean())
        return value && value->is_boolean() && value->get<bool>();
    if (value->is_string())
        return !trim(value->get_ref<const std::string&>()).empty();
    return !value->empty();
}

// Why a listed node could never connect: an option its outbound description for the core has
// no place for, or one the description cannot do without.
struct UnusableOption {
    const char* problem; // "unsupported" or "missing"
    const char* option;
};

std::optional<UnusableOption> unusableOption(const ServerNode& node)
{
    const QString& protocol = node.protocol();
    const Json& options = node.options();
    if (protocol == QLatin1String("shadowsocks") && hasNonEmptyOption(options, "plugin"))
        return UnusableOption { "unsupported", "plugin" };
    if (protocol == QLatin1String("hysteria2")) {
        if (hasNonEmptyOption(options, "obfs"))
            return UnusableOption { "unsupported", "obfs" };
        if (hasNonEmptyOption(options, "pinSHA256"))
            return UnusableOption { "unsupported", "pinSHA256" };
    }
    if (protocol == QLatin1String("wireguard")) {
        if (const char* key = missingWireguardKey(node))
            return UnusableOption { "missing", key };
    }
    return std::nullopt;
}

} // namespace

bool isShareLink(const QString& text)
{
    const QString lower = text.left(32).toLower();
    for (const char* prefix : kShareLinkPrefixes)
        if (lower.startsWith(QLatin1String(prefix)))
            return true;
    return false;
}

QString classifySubscriptionSource(const QString& text)
{
    if (text.startsWith(QLatin1String(kRawSubscriptionPrefix)))
        return QStringLiteral("raw");
    if (isShareLink(text))
        return QStringLiteral("protocol");
    if (auto url = parseUrl(text); url && queryValue(*url, QStringLiteral("token")))
        return QStringLiteral("token");
    return QStringLiteral("url");
}

QString subscriptionFormatParam(const QString& text)
{
    if (auto url = parseUrl(text)) {
        auto format = queryValue(*url, QStringLiteral("format"));
        if (format && !format->isEmpty())
            return format->toLower();
    }
    return QStringLiteral("auto");
}

QString clientFormatOf(const QString& userAgent)
{
    const QString lower = userAgent.toLower();
    const std::pair<const char*, const char*> formats[] = {
        { "clash", "clash" },
        { "stash", "stash" },
        { "shadowrocket", "shadowrocket" },
        { "quantumult", "quantumult" },
        { "surge", "surge" },
        { "v2rayng", "v2rayng" },
        { "v2rayn", "v2rayn" },
        { "sing-box", "singbox" },
    };
    for (const auto& [prefix, name] : formats)
        if (lower.startsWith(QLatin1String(prefix)))
            return QString::fromLatin1(name);
    return QStringLiteral("default");
}

QString buildSubscriptionUrl(const QString& text, const QString& kind)
{
    if (kind == QLatin1String("token")) {
        if (auto url = parseUrl(text))
            if (auto token = queryValue(*url, QStringLiteral("token")))
                return *token;
        return text;
    }
    if (kind != QLatin1String("url"))
        return text;
    auto url = parseUrl(text);
    if (!url)
        return text;
    QList<std::pair<QString, QString>> items;
    for (const auto& item : queryItems(*url)) {
        bool isVolatile = false;
        for (const char* name : kVolatileParams)
            isVolatile = isVolatile || item.first == QLatin1String(name);
        if (!isVolatile)
            items.push_back(item);
    }
    // One entry per name, the last value winning, as a query map holds them.
    std::map<QString, QString> byName;
    for (const auto& [key, value] : items)
        byName[key] = value;
    QStringList pairs;
    for (const auto& [key, value] : byName)
        pairs << percentEncodeForm(key) + QLatin1Char('=') + percentEncodeForm(value);
    QString out = url->scheme() + QStringLiteral("://") + url->host(QUrl::FullyEncoded);
    const int port = url->port();
    if (port >= 0 && port != defaultPortOf(url->scheme()))
        out += QLatin1Char(':') + QString::number(port);
    out += url->path(QUrl::FullyEncoded);
    if (!pairs.isEmpty())
        out += QLatin1Char('?') + pairs.join(QLatin1Char('&'));
    return out;
}

SubscriptionCacheKey SubscriptionCacheKey::forSource(const QString& text, const QString& airportId)
{
    const QString kind = classifySubscriptionSource(text);
    const QString canonicalHash = sha256HexOf(buildSubscriptionUrl(text, kind)).left(32);
    const QString material = QStringList { airportId.trimmed(), kind, canonicalHash, subscriptionFormatParam(text),
        clientFormatOf(QString::fromLatin1(subscriptionUserAgent)) }
                                 .join(QLatin1Char('|'));
    return SubscriptionCacheKey(sha256HexOf(material));
}

QString maskToken(const QString& text)
{
    // Raw content (a document, share links) is never written out: it carries the nodes' keys,
    // and parsing megabytes of it as a URL for one log line held the main thread.
    constexpr qsizetype kLongestLoggedUrl = 8192;
    const bool webUrl = text.size() <= kLongestLoggedUrl
        && (text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)
            || text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive))
        && std::none_of(text.cbegin(), text.cend(), [](QChar c) { return c.isSpace(); });
    if (!webUrl)
        return QStringLiteral("(subscription content, %1 characters)").arg(text.size());
    auto parsed = parseUrl(text);
    if (!parsed)
        return text;
    QUrl url = *parsed;
    if (queryValue(url, QStringLiteral("token"))) {
        QUrlQuery query;
        for (const auto& [key, value] : queryItems(url))
            query.addQueryItem(key, key == QLatin1String("token") ? QStringLiteral("***") : value);
        url.setQuery(query);
        return url.toString(QUrl::FullyEncoded);
    }
    QStringList segments = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'));
    const qsizetype link = segments.indexOf(QStringLiteral("link"));
    if (link >= 0 && link + 1 < segments.size()) {
        segments[link + 1] = QStringLiteral("***");
        url.setPath(segments.join(QLatin1Char('/')));
        return url.toString(QUrl::FullyEncoded);
    }
    return text;
}

bool isSensitiveSubscriptionUrl(const QString& text)
{
    const auto url = parseUrl(text);
    if (!url)
        return true;
    const QStringList segments = url->path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const qsizetype link = segments.indexOf(QStringLiteral("link"));
    if (link >= 0 && link + 1 < segments.size())
        return true;
    static const QStringList secretNames { QStringLiteral("token"), QStringLiteral("access_token"), QStringLiteral("key"),
        QStringLiteral("auth"), QStringLiteral("authorization"), QStringLiteral("password"), QStringLiteral("secret"),
        QStringLiteral("apikey"), QStringLiteral("api_key"), QStringLiteral("sid") };
    for (const auto& [name, value] : queryItems(*url))
        if (secretNames.contains(name.toLower()))
            return true;
    return false;
}

bool isPersistableSubscriptionUrl(const QString& source)
{
    if (source.startsWith(QLatin1String(kRawSubscriptionPrefix)) || isShareLink(source))
        return false;
    const auto url = parseUrl(source);
    if (!url)
        return false;
    return url->scheme().toLower() == QLatin1String("https") && !url->host().isEmpty() && url->userInfo().isEmpty()
        && !isSensitiveSubscriptionUrl(source);
}

bool isInfoNode(const ServerNode& node)
{
    static const QStringList keywords = [] {
        QStringList list;
        for (const char* keyword : kInfoKeywords)
            list << QString::fromUtf8(keyword);
        return list;
    }();
    const QString lower = node.name().toLower();
    for (const QString& keyword : keywords)
        if (lower.contains(keyword))
            return true;
    return false;
}

bool dropUnsupportedNode(const ServerNode& node, const NodeLogSink& log)
{
    if (!isSupportedProtocol(node.protocol())) {
        if (log)
            log(QStringLiteral("[Sub] dropping node \"%1\": unsupported protocol \"%2\"").arg(node.name(), node.protocol()));
        return true;
    }
    if (const std::optional<UnusableOption> unusable = unusableOption(node)) {
        if (log)
            log(QStringLiteral("[Sub] dropping node \"%1\": %2 option \"%3\"")
                    .arg(node.name(), QLatin1String(unusable->problem), QLatin1String(unusable->option)));
        return true;
    }
    return isInfoNode(node);
}

QList<ServerNode> parseSubscriptionContent(const QString& text, const NodeLogSink& log)
{
    const QString trimmedText = text.trimmed();
    if (trimmedText.isEmpty())
        return {};
    const NodeFieldPool pool; // the nodes are kept for the session: they share what repeats
    QList<ServerNode> candidates;
    if (trimmedText.startsWith(QLatin1Char('#')) || text.contains(QLatin1String("proxies:")) || text.contains(QLatin1String("port:")))
        candidates = parseClashProxies(text);
    if (candidates.isEmpty())
        candidates = parseShareLinks(text);
    QList<ServerNode> kept;
    kept.reserve(candidates.size());
    for (auto& node : candidates)
        if (!dropUnsupportedNode(node, log))
            kept.push_back(std::move(node));
    return kept;
}

QList<ServerNode> parseContentForWorker(const QString& text)
{
    return parseSubscriptionContent(text, [](const QString& line) { consolePrint(line); });
}

bool parseLooseBool(const Json* value)
{
    if (!value || value->is_null())
        return false;
    if (value->is_boolean())
        return value->get<bool>();
    if (value->is_number_integer() || value->is_number_unsigned())
        return value->get<std::int64_t>() != 0;
    if (value->is_number_float())
        return value->get<double>() != 0.0;
    if (value->is_string()) {
        const QString lower = qstringFrom(value->get_ref<const std::string&>()).toLower();
        return lower == QLatin1String("1") || lower == QLatin1String("true") || lower == QLatin1String("yes");
    }
    return false;
}

std::optional<SubscriptionAccessReason> subscriptionAccessProblem(const Json& reply)
{
    if (parseLooseBool(jsonEntry(reply, "subscription_expired")))
        return SubscriptionAccessReason::expired;
    if (parseLooseBool(jsonEntry(reply, "quota_exceeded")))
        return SubscriptionAccessReason::quotaExceeded;
    const Json* rawValue = jsonEntry(reply, "raw");
    const std::string raw = rawValue ? jsonTextForm(*rawValue) : std::string();
    std::string decoded;
    if (!raw.empty()) {
        std::string compact = withoutWhiteSpace(raw);
        while (compact.size() % 4 != 0)
            compact.push_back('=');
        if (auto bytes = decodeBase64(compact); bytes && isValidUtf8(*bytes))
            decoded = std::move(*bytes);
    }
    const std::string text = raw + "\n" + decoded;
    if (contains(text, "subscription-expired@127.0.0.1:9"))
        return SubscriptionAccessReason::expired;
    if (contains(text, "traffic-exceeded@127.0.0.1:9"))
        return SubscriptionAccessReason::quotaExceeded;
    return std::nullopt;
}
