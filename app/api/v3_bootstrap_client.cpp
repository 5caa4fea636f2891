/*
 * Fetches the bootstrap configuration of a tenant over HTTPS and checks it field by field before
 * anything else sees it. fetch walks the configured origins in order within one total time budget;
 * attempt runs a single origin with its own client, and bootstrapGet does the HTTP and decoding
 * work. parseClientBootstrap then rebuilds the document from known keys, so unknown ones are
 * dropped, and throws on the first rule that is broken. Failures become a ClientBootstrapException
 * whose kind decides whether the next origin is tried, while programming errors pass through
 * unchanged. fetchContract is the lenient counterpart: it answers ordinary failures with an empty
 * optional.
 */
#include "app/api/v3_bootstrap_client.h"

#include "app/api/client_bootstrap_errors.h"
#include "app/runtime/exception_type_name.h"
#include "app/runtime/timeout.h"
#include "app/transport/api_transport_http_client.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>

#include <cmath>
#include <stdexcept>

namespace {

using Kind = ClientBootstrapErrorKind;

// The path names the field and usually ends in the broken rule, as in "features.cs_enabled.type".
// Being noreturn, it lets the checks below use a value right after testing it.
[[noreturn]] void schemaInvalid(const QString& path)
{
    throw ClientBootstrapException(Kind::schemaInvalid, path);
}

// The text as code points; an unpaired surrogate counts as its code unit.
template <typename Fn> bool anyCodePoint(const QString& text, Fn fn)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t cp = text[i].unicode();
        // A valid pair is joined and its second unit skipped: D83D DE00 is passed to fn once, as
        // 1F600. Otherwise both halves would hit the surrogate range in isControlOrInvisible and
        // ordinary emoji would be refused.
        if (QChar::isHighSurrogate(cp) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        if (fn(cp))
            return true;
    }
    return false;
}

// The D800 to DFFF range can match only unpaired surrogates, because anyCodePoint has already
// joined valid pairs.
bool isControlOrInvisible(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E)
        || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xD800 && c <= 0xDFFF);
}

// Adds the space characters to the set above. It is meant for scopes, URLs and host entries;
// checkText uses the narrower set, so a service name may contain ordinary spaces.
bool isForbidden(char32_t c)
{
    return isControlOrInvisible(c) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F
        || c == 0x205F || c == 0x3000;
}

// Limits are counted in UTF-8 bytes, not QString units: a name of three two-byte letters has
// length 6.
qsizetype v3BootstrapClientUtf8Length(const QString& text)
{
    return text.toUtf8().size();
}

QString pathOf(const QString& base, const char* key)
{
    return base + QLatin1Char('.') + QString::fromLatin1(key);
}

// Checks type, then length, then characters, so the error path names the first of these that
// fails. Both bounds are inclusive and in bytes; with the default minimum of 0 an empty string
// passes.
QString checkText(const Json& value, const QString& path, qsizetype maximum, qsizetype minimum = 0)
{
    if (!value.is_string())
        schemaInvalid(path + QStringLiteral(".type"));
    const QString text = toQString(value.get<std::string>());
    const qsizetype n = v3BootstrapClientUtf8Length(text);
    if (n < minimum || n > maximum)
        schemaInvalid(path + QStringLiteral(".length"));
    if (anyCodePoint(text, isControlOrInvisible))
        schemaInvalid(path + QStringLiteral(".control"));
    return text;
}

// Returns its own argument, so the value passed in must outlive the use of the result. No list may
// have more than 64 items, whatever its minimum.
const Json& checkList(const Json& value, const QString& path, size_t minimum = 0)
{
    if (!value.is_array())
        schemaInvalid(path + QStringLiteral(".type"));
    if (value.size() < minimum || value.size() > 64)
        schemaInvalid(path + QStringLiteral(".items"));
    return value;
}

void checkInt(const Json& value, const QString& path)
{
    // Accepts 0 to 2147483647. Unsigned values are compared as unsigned first, since one above the
    // signed 64-bit range would turn negative when read as qint64. A number written as 1.0 is a
    // float and is refused.
    if (!value.is_number_integer() || (value.is_number_unsigned() && value.get<std::uint64_t>() > 2147483647u)
        || (!value.is_number_unsigned() && (value.get<qint64>() < 0 || value.get<qint64>() > 2147483647)))
        schemaInvalid(path + QStringLiteral(".int"));
}

void checkBool(const Json& value, const QString& path)
{
    if (!value.is_boolean())
        schemaInvalid(path + QStringLiteral(".type"));
}

// Copies only the listed keys into a new object, which is how unknown keys disappear. A missing
// required key fails with "path.key.missing"; a missing optional one is just absent from the
// result. A null value counts as present, so callers test for it themselves.
Json checkObject(
    const Json& value, const QString& path, std::initializer_list<const char*> required, std::initializer_list<const char*> optional = {})
{
    if (!value.is_object())
        schemaInvalid(path + QStringLiteral(".type"));
    for (const char* key : required)
        if (!value.contains(key))
            schemaInvalid(pathOf(path, key) + QStringLiteral(".missing"));
    Json out = Json::object();
    for (const char* key : required)
        out[key] = value.at(key);
    for (const char* key : optional)
        if (value.contains(key))
            out[key] = value.at(key);
    return out;
}

// Needs at least one origin, and a single bad entry fails the whole list. The result holds the
// normalised spelling, with duplicates kept.
Json checkOrigins(const Json& value, const QString& path)
{
    Json out = Json::array();
    for (const Json& item : checkList(value, path, 1)) {
        const std::optional<QString> origin
            = item.is_string() ? V3BootstrapClient::normalizeOrigin(toQString(item.get<std::string>())) : std::nullopt;
        if (!origin)
            schemaInvalid(path + QStringLiteral(".origin"));
        out.push_back(origin->toStdString());
    }
    return out;
}

Json checkFeatures(const Json& value)
{
    static const char* const flags[] = { "enable_register", "enable_payment", "enable_invite", "enable_checkin", "enable_transfer",
        "email_verify", "send_verify", "recaptcha_enable", "cs_enabled" };
    const QString path = QStringLiteral("features");
    // Each name in flags must also be required here: f holds just the keys listed, and reading
    // another with [] would insert a null that fails checkBool.
    Json f = checkObject(value, path,
        { "enable_register", "enable_payment", "enable_invite", "enable_checkin", "enable_transfer", "email_verify", "send_verify",
            "recaptcha_enable", "cs_enabled", "max_devices", "recaptcha_site_key" },
        { "latency_multiplier" });
    for (const char* flag : flags)
        checkBool(f[flag], pathOf(path, flag));
    checkInt(f["max_devices"], QStringLiteral("features.max_devices"));
    // The key has to be present, but null is accepted as its value.
    if (!f["recaptcha_site_key"].is_null())
        checkText(f["recaptcha_site_key"], QStringLiteral("features.recaptcha_site_key"), 512);
    if (f.contains("latency_multiplier")) {
        const Json& m = f["latency_multiplier"];
        // The multiplier may be an integer or a fraction, above 0 and up to 1000000 inclusive: 0.5
        // passes, 0 does not.
        if (!m.is_number() || !std::isfinite(m.get<double>()) || m.get<double>() <= 0 || m.get<double>() > 1000000)
            schemaInvalid(QStringLiteral("features.latency_multiplier"));
    }
    return f;
}

Json checkBranding(const Json& value)
{
    static const char* const colours[] = { "primary_color", "secondary_color", "accent_color", "gradient_start", "gradient_end",
        "light_canvas_color", "light_surface_color", "light_surface_raised_color", "light_border_color", "surface_color", "card_color",
        "sidebar_color", "text_primary_color", "text_secondary_color", "success_color", "warning_color", "error_color", "latency_low_color",
        "latency_medium_color", "latency_high_color" };
    static const char* const urls[] = { "logo_url", "help_url", "terms_url", "privacy_url", "support_url", "website_url", "telegram_url" };
    const QString path = QStringLiteral("branding");
    // Keep this list in step with colours and urls. b contains only these keys, and [] on a
    // missing one inserts null, which would fail as a colour but pass unnoticed as a URL.
    Json b = checkObject(value, path,
        { "theme_version", "app_name", "button_style", "home_layout", "primary_color", "secondary_color", "accent_color", "gradient_start",
            "gradient_end", "light_canvas_color", "light_surface_color", "light_surface_raised_color", "light_border_color",
            "surface_color", "card_color", "sidebar_color", "text_primary_color", "text_secondary_color", "success_color", "warning_color",
            "error_color", "latency_low_color", "latency_medium_color", "latency_high_color", "logo_url", "help_url", "terms_url",
            "privacy_url", "support_url", "website_url", "telegram_url" });
    const Json& version = b["theme_version"];
    if (!version.is_number_integer() || version.get<qint64>() != 1)
        schemaInvalid(QStringLiteral("branding.theme_version"));
    checkText(b["app_name"], QStringLiteral("branding.app_name"), 256, 1);
    checkText(b["button_style"], QStringLiteral("branding.button_style"), 64);
    checkText(b["home_layout"], QStringLiteral("branding.home_layout"), 64);
    // Six upper-case hex digits are required: #1A2B3C passes, #1a2b3c and the short form #FFF
    // fail.
    static const QRegularExpression colour(QStringLiteral("^#[0-9A-F]{6}$"));
    for (const char* key : colours) {
        const Json& c = b[key];
        if (!c.is_string() || !colour.match(toQString(c.get<std::string>())).hasMatch())
            schemaInvalid(pathOf(path, key));
    }
    for (const char* key : urls) {
        const Json& u = b[key];
        // A URL may be null, but an empty string is refused because isHttpsUrl rejects it.
        if (!u.is_null() && !(u.is_string() && V3BootstrapClient::isHttpsUrl(toQString(u.get<std::string>()))))
            schemaInvalid(pathOf(path, key) + QStringLiteral(".url"));
    }
    return b;
}

Json checkSubscription(const Json& value)
{
    Json s = checkObject(value, QStringLiteral("subscription"), { "update_interval", "formats", "auto_update" });
    checkInt(s["update_interval"], QStringLiteral("subscription.update_interval"));
    Json formats = Json::array();
    for (const Json& entry : checkList(s["formats"], QStringLiteral("subscription.formats"))) {
        const QString f = checkText(entry, QStringLiteral("subscription.formats.entry"), 64, 1);
        // An unknown format is dropped rather than refused: "clash" followed by "other" leaves
        // just "clash". The list can therefore end up empty, even though each entry must still be
        // valid text of 1 to 64 bytes.
        if (f == QLatin1String("clash") || f == QLatin1String("v2ray") || f == QLatin1String("singbox"))
            formats.push_back(f.toStdString());
    }
    s["formats"] = formats;
    checkBool(s["auto_update"], QStringLiteral("subscription.auto_update"));
    return s;
}

// Called for any status but 200. Statuses without a branch of their own end as requestRejected, so
// 204 gives "http_204" and 401 gives "http_401", while 429 and 500 upwards count as unavailable.
ClientBootstrapException statusToBootstrapError(int status)
{
    const QString detail = QStringLiteral("http_%1").arg(status);
    if (status >= 300 && status <= 399)
        return ClientBootstrapException(Kind::redirectRefused);
    if (status == 404)
        return ClientBootstrapException(Kind::airportNotFound);
    if (status == 403)
        return ClientBootstrapException(Kind::airportInactive);
    if (status == 429 || status >= 500)
        return ClientBootstrapException(Kind::unavailable, detail);
    return ClientBootstrapException(Kind::requestRejected, detail);
}

// Treats std::logic_error and the types derived from it, such as std::out_of_range, as programming
// errors. These are rethrown as they are instead of being reported as transport failures.
bool isProgrammingError(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::logic_error&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::shared_ptr<HttpRequestClient> defaultClient()
{
    return std::make_shared<ApiTransportHttpClient>();
}

} // namespace

V3BootstrapClient::V3BootstrapClient(const QStringList& origins, RequestClientFactory factory)
    : m_factory(factory ? std::move(factory) : RequestClientFactory(defaultClient))
{
    // Only the first 64 inputs are looked at, and invalid ones count towards that number. Invalid
    // origins are skipped without an error, and duplicates are found after normalising, so two
    // spellings of one origin give one entry. The order is kept, because fetch tries the origins
    // in that order.
    for (qsizetype i = 0; i < origins.size() && i < 64; ++i) {
        const std::optional<QString> origin = normalizeOrigin(origins[i]);
        if (origin && !m_origins.contains(*origin))
            m_origins.append(*origin);
    }
}

// The tenant goes out as a header value, so line breaks, other control characters and spaces are
// refused here. Callers check it before any request is made.
bool V3BootstrapClient::isValidScope(const QString& tenant)
{
    return !tenant.isEmpty() && v3BootstrapClientUtf8Length(tenant) <= 256 && !anyCodePoint(tenant, isForbidden)
        && !tenant.contains(QLatin1Char('\\'));
}

// Looks at the raw text before QUrl parses it, so the refused characters cannot be altered or
// reinterpreted by parsing. An @ is refused anywhere, even in the path.
bool V3BootstrapClient::isUnsafeUrlText(const QString& text)
{
    return text.isEmpty() || v3BootstrapClientUtf8Length(text) > 2048 || anyCodePoint(text, isForbidden) || text.contains(QLatin1Char('@'))
        || text.contains(QLatin1Char('\\'));
}

// A path is allowed here, unlike in normalizeOrigin; user info, a query and a fragment are not.
bool V3BootstrapClient::isHttpsUrl(const QString& text)
{
    if (isUnsafeUrlText(text))
        return false;
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() && url.userInfo().isEmpty() && !url.hasQuery()
        && !url.hasFragment();
}

// Reduces the text to scheme, host and explicit port, so that equal origins compare equal as
// strings. QUrl lower-cases the host: HOST:8443/ after the scheme comes back as host:8443. A path
// other than a single slash is refused, not cut off.
std::optional<QString> V3BootstrapClient::normalizeOrigin(const QString& text)
{
    if (isUnsafeUrlText(text))
        return std::nullopt;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    const QString path = url.path(QUrl::FullyEncoded);
    if (!path.isEmpty() && path != QLatin1String("/"))
        return std::nullopt;
    if (url.scheme() != QLatin1String("https"))
        return std::nullopt;
    const QString host = url.host(QUrl::FullyEncoded);
    // QUrl::host returns an IPv6 address without its brackets, so they are put back; otherwise the
    // port could not be told from the address.
    QString origin = QStringLiteral("https://") + (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host);
    // The port is -1 when the text has none. An explicit 443 is kept, so that origin differs from
    // the same host without a port.
    if (url.port() != -1)
        origin += QLatin1Char(':') + QString::number(url.port());
    return origin;
}

bool V3BootstrapClient::isJsonContentType(const std::optional<QString>& value)
{
    if (!value)
        return false;
    const QStringList pieces = value->split(QLatin1Char(';'));
    if (pieces.first().trimmed().toLower() != QLatin1String("application/json"))
        return false;
    // A charset other than utf-8 is refused; other parameters are ignored. Case does not matter,
    // so "Application/JSON; charset=UTF-8" passes.
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        const QString piece = pieces[i].trimmed().toLower();
        if (piece.startsWith(QLatin1String("charset=")) && piece != QLatin1String("charset=utf-8"))
            return false;
    }
    return true;
}

// Returns the checked config object, not the whole document. The order of the checks decides which
// error is reported when several rules are broken.
Json V3BootstrapClient::parseClientBootstrap(const Json& value, const QString& tenant)
{
    Json root = checkObject(value, QStringLiteral("root"), { "api_version", "schema", "config", "links" });
    if (root["api_version"] != "v3")
        schemaInvalid(QStringLiteral("root.api_version"));
    if (root["schema"] != "client-bootstrap@1")
        schemaInvalid(QStringLiteral("root.schema"));
    Json links = checkObject(root["links"], QStringLiteral("links"), { "client_contract" });
    if (links["client_contract"] != "/api/v3/client/contract")
        schemaInvalid(QStringLiteral("links.client_contract"));
    Json config = checkObject(root["config"], QStringLiteral("config"),
        { "service_id", "service_name", "panel_type", "invite_domain", "dns_list", "api_domains", "bootstrap_domains", "features",
            "branding", "subscription", "announcement" });

    const QString serviceId = checkText(config["service_id"], QStringLiteral("config.service_id"), 256, 1);
    if (!isValidScope(serviceId))
        schemaInvalid(QStringLiteral("config.service_id.scope"));
    // Valid text for another tenant gets its own kind, and this is decided before the remaining
    // fields are looked at.
    if (serviceId != tenant)
        throw ClientBootstrapException(Kind::scopeMismatch);
    checkText(config["service_name"], QStringLiteral("config.service_name"), 256, 1);
    if (!config["panel_type"].is_null())
        checkText(config["panel_type"], QStringLiteral("config.panel_type"), 64);
    const Json& invite = config["invite_domain"];
    if (!invite.is_null() && !(invite.is_string() && isHttpsUrl(toQString(invite.get<std::string>()))))
        schemaInvalid(QStringLiteral("config.invite_domain") + QStringLiteral(".url"));

    for (const Json& entry : checkList(config["dns_list"], QStringLiteral("config.dns_list"))) {
        const QString text = checkText(entry, QStringLiteral("config.dns_list"), 2048, 1);
        bool ok;
        if (text.contains(QStringLiteral("://"))) {
            ok = isHttpsUrl(text);
        } else {
            static const QRegularExpression reserved(QStringLiteral("[/\\\\@?#]"));
            ok = !anyCodePoint(text, isForbidden) && !reserved.match(text).hasMatch();
        }
        if (!ok)
            schemaInvalid(QStringLiteral("config.dns_list.entry"));
    }
    // The normalised origins replace the received spelling, so later users of the config need not
    // normalise them again.
    config["api_domains"] = checkOrigins(config["api_domains"], QStringLiteral("config.api_domains"));
    config["bootstrap_domains"] = checkOrigins(config["bootstrap_domains"], QStringLiteral("config.bootstrap_domains"));
    config["features"] = checkFeatures(config["features"]);
    config["branding"] = checkBranding(config["branding"]);
    config["subscription"] = checkSubscription(config["subscription"]);
    // The key is required, yet null is the only value accepted.
    if (!config["announcement"].is_null())
        schemaInvalid(QStringLiteral("config.announcement"));
    return config;
}

// The parameters are taken by value because the coroutine still uses them after it has suspended,
// when the caller's own objects may be gone.
QCoro::Task<Json> bootstrapGet(std::shared_ptr<HttpRequestClient> client, QString origin, QString path, QString tenant)
{
    QUrl url(origin);
    url.setPath(path);
    QMap<QString, QString> headers;
    headers.insert(QStringLiteral("X-Airport-ID"), tenant);
    const HttpResponseHead head = co_await client->get(url, headers);
    if (head.status != 200)
        throw statusToBootstrapError(head.status);
    // A declared length over the limit fails before the body is read. The length may be absent, so
    // readBody is given the same limit, and an empty result from it is reported as the same error.
    if (head.contentLength && *head.contentLength > V3BootstrapClient::maxBodyBytes)
        throw ClientBootstrapException(Kind::responseTooLarge);
    const auto type = head.headers.constFind(QStringLiteral("content-type"));
    if (!V3BootstrapClient::isJsonContentType(type == head.headers.cend() ? std::nullopt : std::optional<QString>(*type)))
        throw ClientBootstrapException(Kind::malformedBody, QStringLiteral("content-type"));
    const std::optional<QByteArray> body = co_await client->readBody(V3BootstrapClient::maxBodyBytes);
    if (!body)
        throw ClientBootstrapException(Kind::responseTooLarge);
    // Stateless makes a sequence cut off at the end an error; a stateful decoder would hold it
    // back for a next call that does not come.
    QStringDecoder strict(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = strict.decode(*body);
    if (strict.hasError())
        throw ClientBootstrapException(Kind::malformedBody);
    std::optional<Json> value = parseJson(text.toStdString());
    if (!value)
        throw ClientBootstrapException(Kind::malformedBody);
    co_return *value;
}

QCoro::Task<V3BootstrapClient::FetchResult> V3BootstrapClient::attempt(QString origin, QString tenant, Duration limit) const
{
    // Each attempt has its own client, closed at the end, so one origin's connection state does
    // not reach the next attempt.
    std::shared_ptr<HttpRequestClient> client = m_factory();
    client->setTimeLimit(limit);
    std::exception_ptr failure;
    Json validated;
    try {
        // The timeout covers the whole exchange, headers and body together. Parsing is inside the
        // try as well, so a schema error also reaches close.
        const Json value = co_await withTimeout(bootstrapGet(client, origin, QStringLiteral("/api/v3/client/bootstrap"), tenant), limit);
        validated = parseClientBootstrap(value, tenant);
    } catch (const ClientBootstrapException&) {
        failure = std::current_exception();
    } catch (const TimeoutError&) {
        failure = std::make_exception_ptr(ClientBootstrapException(Kind::timeout));
    } catch (...) {
        // A programming error keeps its type, so the handler in fetch does not catch it and no
        // further origin is tried. Anything else becomes a transport error that carries only the
        // exception's type name.
        failure = isProgrammingError(std::current_exception())
            ? std::current_exception()
            : std::make_exception_ptr(ClientBootstrapException(Kind::transport, exceptionTypeName(std::current_exception())));
    }
    // Exceptions are kept until here so that the client is closed on success and on failure alike.
    client->close();
    if (failure)
        std::rethrow_exception(failure);
    co_return FetchResult { AirportConfig::fromJson(validated), origin };
}

QCoro::Task<V3BootstrapClient::FetchResult> V3BootstrapClient::fetch(QString tenant) const
{
    if (!isValidScope(tenant))
        throw ClientBootstrapException(Kind::invalidScope);
    if (m_origins.isEmpty())
        throw ClientBootstrapException(Kind::noTrustedOrigin);
    const Duration started = Clock::instance().monotonicNow();
    std::optional<ClientBootstrapException> last;
    for (const QString& origin : m_origins) {
        // The time left is worked out anew for each origin, so slow early attempts shorten later
        // ones. The monotonic clock keeps changes of the system time out of it.
        const Duration remaining = totalBudget - (Clock::instance().monotonicNow() - started);
        if (remaining <= Duration(0))
            throw ClientBootstrapException(Kind::timeout);
        const Duration limit = std::min(attemptLimit, remaining);
        try {
            co_return co_await attempt(origin, tenant, limit);
        } catch (const ClientBootstrapException& e) {
            last = e;
            // A timeout may go on to the next origin only when the attempt limit ended it, not the
            // budget. If the attempt limit were 5 s, a timeout with 12 s left would go on; with 3
            // s left, limit equals remaining and that alternative does not hold.
            const bool goOn = !clientBootstrapErrorKindStops(e.kind()) || (e.kind() == Kind::timeout && limit < remaining);
            if (!goOn)
                throw;
        }
    }
    // Each origin failed in a way that allowed going on; the caller gets the error of the last one
    // tried.
    if (last)
        throw *last;
    throw ClientBootstrapException(Kind::unavailable);
}

QCoro::Task<std::optional<Json>> V3BootstrapClient::fetchContract(QString origin, QString tenant) const
{
    // The origin is compared as a string with the normalised list, so pass it as fetch returned
    // it; another spelling of the same host gives no result and sends nothing.
    if (!isValidScope(tenant) || !m_origins.contains(origin))
        co_return std::nullopt;
    std::shared_ptr<HttpRequestClient> client = m_factory();
    client->setTimeLimit(attemptLimit);
    std::optional<Json> result;
    std::exception_ptr programmingError;
    try {
        const Json value
            = co_await withTimeout(bootstrapGet(client, origin, QStringLiteral("/api/v3/client/contract"), tenant), attemptLimit);
        if (value.is_object()) {
            const auto code = value.find("code");
            const auto data = value.find("data");
            // Unwraps an envelope: code 0 with an object in "data" gives that object. Any other
            // object, including one with a non-zero code, is returned whole, and a value that is
            // not an object leaves the result empty.
            if (code != value.end() && code->is_number() && code->get<double>() == 0 && data != value.end() && data->is_object())
                result = *data;
            else
                result = value;
        }
    } catch (...) {
        // Network, status, timeout and decoding failures are dropped here and show up as an empty
        // result; only programming errors are rethrown, once the client is closed.
        if (isProgrammingError(std::current_exception()))
            programmingError = std::current_exception();
    }
    client->close();
    if (programmingError)
        std::rethrow_exception(programmingError);
    co_return result;
}
