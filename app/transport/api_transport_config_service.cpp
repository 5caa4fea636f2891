#include "app/transport/api_transport_config_service.h"

#include "app/platform/platform_services.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"
#include "app/transport/api_transport_errors.h"
#include "app/transport/core_api_transport.h"
#include "app/transport/doh_resolver.h"
#include "app/transport/reply_format_error.h"
#include "app/transport/transport_secure_store.h"

#include <QStringDecoder>

#include <algorithm>
#include <cmath>

namespace {

constexpr Duration kShareFloor = std::chrono::milliseconds(2200);
constexpr Duration kShareCap = std::chrono::seconds(5);
constexpr Duration kReserveCap = std::chrono::milliseconds(200);

qint64 wallSeconds()
{
    return Clock::instance().wallNowMs() / 1000;
}

// "https://host[:port]" with the default port left out, as the document writes its origins.
QString originOfUrl(const QUrl& url)
{
    QUrl origin;
    origin.setScheme(url.scheme());
    origin.setHost(url.host());
    origin.setPort(url.port());
    return ApiTransportConfig::originOf(origin.toString());
}

QString authorityOf(const QUrl& url)
{
    const QString host = url.host(QUrl::FullyEncoded);
    QString authority = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
    if (url.port() != -1 && url.port() != defaultPort)
        authority += QLatin1Char(':') + QString::number(url.port());
    return authority;
}

std::optional<QString> airportHeaderOf(const HttpHeaders& headers)
{
    for (const auto& header : headers)
        if (header.first.toLower() == QLatin1String("x-airport-id"))
            return header.second;
    return std::nullopt;
}

std::optional<QString> decodeStrict(const QByteArray& bytes)
{
    QStringDecoder strict(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = strict.decode(bytes);
    if (strict.hasError())
        return std::nullopt;
    return text;
}

QString entryText(const Json& entry)
{
    return compactJsonText(entry);
}

} // namespace

ApiTransportConfigService::ApiTransportConfigService(Dependencies deps)
    : m_deps(std::move(deps))
{
}

QString ApiTransportConfigService::documentPath() const
{
    return QStringLiteral("/api/v3/client/transport-config/") + QString::fromLatin1(QUrl::toPercentEncoding(m_deps.tenant))
        + QStringLiteral(".json");
}

Future<void> ApiTransportConfigService::ensureLoaded()
{
    if (!m_loadResult)
        m_loadResult = toFuture(load());
    return *m_loadResult;
}

QCoro::Task<void> ApiTransportConfigService::load()
{
    try {
        const QByteArray decoded = QByteArray::fromBase64(m_deps.builtInDocument, QByteArray::AbortOnBase64DecodingErrors);
        const std::optional<QString> text = decodeStrict(decoded);
        const std::optional<Json> builtIn = text && !m_deps.builtInDocument.isEmpty() ? parseJson(text->toStdString()) : std::nullopt;
        if (!builtIn || !builtIn->is_object())
            co_return;
        const Json publicKey = builtIn->value("public_key", Json());
        const QByteArray key = publicKey.is_string()
            ? QByteArray::fromBase64(QByteArray::fromStdString(publicKey.get<std::string>()), QByteArray::AbortOnBase64DecodingErrors)
            : QByteArray();
        if (key.size() != 32)
            co_return;
        m_verificationKey = key;
        try {
            co_await verifyAndInstall(builtIn->value("document", Json()), false);
        } catch (...) {
        }
        m_builtIn = m_current;
        m_fallbackOrigins = m_current ? m_current->origins : QStringList();
        std::optional<Json> cached;
        try {
            cached = co_await m_deps.storage->readJson(storageName());
        } catch (...) {
        }
        if (cached)
            co_await verifyAndInstall(*cached, false);
    } catch (...) {
        // Whatever failed leaves what was installed so far.
    }
}

QCoro::Task<bool> ApiTransportConfigService::verifyAndInstall(Json signedDocument, bool persist)
{
    if (!m_verificationKey || !signedDocument.is_object())
        co_return false;
    const Json payload = signedDocument.value("payload", Json());
    const Json signature = signedDocument.value("signature", Json());
    if (!payload.is_string() || !signature.is_string() || signature.get_ref<const std::string&>().size() > 128)
        co_return false;
    const QString payloadText = toQString(payload.get<std::string>());
    const QByteArray signatureBytes
        = QByteArray::fromBase64(QByteArray::fromStdString(signature.get<std::string>()), QByteArray::AbortOnBase64DecodingErrors);
    if (signatureBytes.isEmpty())
        co_return false;
    const bool valid = co_await m_deps.coreVerify(*m_verificationKey, payloadText, signatureBytes);
    if (!valid)
        co_return false;
    ApiTransportConfig config = ApiTransportConfig::parse(payloadText, m_deps.tenant);
    if (persist && !config.isValidAt(wallSeconds()))
        co_return false;
    if (config.revision < m_currentRevision || (config.revision == m_currentRevision && payloadText != m_currentPayload))
        co_return false;
    if (persist)
        co_await m_deps.storage->writeJson(storageName(), signedDocument);
    const bool different = payloadText != m_currentPayload;
    m_currentRevision = config.revision;
    m_currentPayload = payloadText;
    if (!config.entries.isEmpty())
        m_lastWithEntries = config;
    m_current = std::move(config);
    if (different)
        emit changed(++m_changeCounter);
    co_return true;
}

QCoro::Task<void> ApiTransportConfigService::refresh()
{
    if (m_refreshing || (m_nextRefreshAt && *m_nextRefreshAt > now()))
        co_return;
    m_refreshing = true;
    QStringList origins;
    for (const QString& o : (m_current ? m_current->origins : QStringList()) + m_fallbackOrigins)
        if (!origins.contains(o))
            origins.append(o);
    bool success = false;
    for (const QString& origin : origins) {
        try {
            if (co_await fetchFromOrigin(origin)) {
                success = true;
                break;
            }
        } catch (...) {
            // Any failure moves on to the next origin.
        }
    }
    if (success) {
        m_failureCount = 0;
        m_nextRefreshAt = now() + refreshInterval;
    } else {
        const qint64 base = 30 * (qint64(1) << std::min(m_failureCount, 3));
        m_failureCount = std::min(m_failureCount + 1, 4);
        const double r = m_deps.random ? std::clamp(m_deps.random(), 0.0, 0.999999) : 0.0;
        const qint64 extra = qint64(std::floor(r * double(base / 2 + 1)));
        const qint64 delay = std::min<qint64>(base + extra, 300);
        m_nextRefreshAt = now() + std::chrono::seconds(delay);
    }
    m_refreshing = false;
}

QCoro::Task<bool> ApiTransportConfigService::fetchFromOrigin(QString origin)
{
    const QString url = origin + documentPath();
    const std::optional<ApiTransportConfig> use = m_lastWithEntries ? m_lastWithEntries : m_current;
    auto accept = [this](int status, const QByteArray& body) -> QCoro::Task<bool> {
        if (status != 200 || body.size() > maxDocumentBytes)
            co_return false;
        const std::optional<QString> text = decodeStrict(body);
        const std::optional<Json> document = text ? parseJson(text->toStdString()) : std::nullopt;
        if (!document)
            co_return false;
        co_return co_await verifyAndInstall(*document, true);
    };
    std::optional<CoreTransportResponse> viaCore;
    try {
        SendRequest request;
        request.url = QUrl(url);
        request.method = QStringLiteral("GET");
        request.allowRefresh = false;
        request.overallTimeout = fetchTimeout;
        request.config = use;
        request.headers = { { QStringLiteral("X-Airport-ID"), m_deps.tenant } };
        viaCore = co_await sendViaCore(request);
    } catch (...) {
        viaCore.reset();
    }
    if (viaCore && co_await accept(viaCore->statusCode, viaCore->body))
        co_return true;
    if (use && !use->httpsFallback)
        co_return false;
    const DirectResponse direct = co_await withTimeout(fetchDirect(url), fetchTimeout);
    co_return co_await accept(direct.status, direct.body);
}

QCoro::Task<ApiTransportConfigService::DirectResponse> ApiTransportConfigService::fetchDirect(QString url)
{
    std::shared_ptr<HttpRequestClient> client = m_deps.directClient();
    std::exception_ptr failure;
    DirectResponse response;
    try {
        const HttpResponseHead head = co_await client->get(QUrl(url), {});
        response.status = head.status;
        response.headers = head.headers;
        const std::optional<QByteArray> body = co_await client->readBody(maxDocumentBytes);
        if (!body)
            throw ReplyFormatError(QStringLiteral("manifest_size"));
        response.body = *body;
    } catch (...) {
        failure = std::current_exception();
    }
    client->close();
    if (failure)
        std::rethrow_exception(failure);
    co_return response;
}

void ApiTransportConfigService::entryFailed(const Json& entry)
{
    const QString text = entryText(entry);
    if (m_lastGoodEntry.value(m_deps.tenant) == text)
        m_lastGoodEntry.remove(m_deps.tenant);
    QString host = toQString(entry.value("address", std::string())).toLower();
    if (m_deps.forgetHost)
        m_deps.forgetHost(host);
}

bool ApiTransportConfigService::coversRequest(
    const QUrl& url, const ApiTransportConfig& config, const std::optional<QString>& airportHeader) const
{
    return config.platforms.contains(QString::fromLatin1(kHostPlatformName)) && config.origins.contains(originOfUrl(url))
        && url.userInfo().isEmpty() && !url.hasFragment() && url.path().startsWith(QLatin1String("/api/v3/client/"))
        && (!airportHeader || *airportHeader == m_deps.tenant);
}

void ApiTransportConfigService::fallbackGuard(
    const QUrl& url, const std::optional<ApiTransportConfig>& config, const HttpHeaders& headers) const
{
    if (!config || config->httpsFallback)
        return;
    if (!coversRequest(url, *config, airportHeaderOf(headers)))
        return;
    throw ApiTransportUnavailableException();
}

QStringList ApiTransportConfigService::hintAddresses(const QString& host, const std::optional<ApiTransportConfig>& inUse) const
{
    QStringList addresses;
    QList<const ApiTransportConfig*> seen;
    for (const std::optional<ApiTransportConfig>* c : { &m_builtIn, &m_current, &m_lastWithEntries, &inUse }) {
        if (!*c)
            continue;
        bool duplicate = false;
        for (const ApiTransportConfig* s : seen)
            duplicate
                = duplicate || (s->revision == (*c)->revision && s->entries == (*c)->entries && s->addressHints == (*c)->addressHints);
        if (duplicate)
            continue;
        seen.append(&**c);
        addresses += (*c)->addressHints.value(host);
    }
    return DohResolver::normalizeAddressList(addresses);
}

Duration ApiTransportConfigService::entryShare(Duration budgetLeft, int entriesLeft, Duration entryBudget)
{
    const Duration reserve = std::min(budgetLeft / 4, kReserveCap);
    Duration share = (budgetLeft - reserve) / std::max(entriesLeft, 1);
    if (entryBudget >= kShareFloor && share < kShareFloor)
        share = kShareFloor;
    share = std::min(share, kShareCap);
    return std::min(share, budgetLeft - reserve);
}

QCoro::Task<std::optional<CoreTransportResponse>> ApiTransportConfigService::sendViaCore(SendRequest request)
{
    const Duration started = now();
    const qint64 startedWallMs = Clock::instance().wallNowMs();
    const Duration entryBudget
        = request.entryBudget && *request.entryBudget < request.overallTimeout ? *request.entryBudget : request.overallTimeout;
    auto timeLeft = [&] { return request.overallTimeout - (now() - started); };
    auto budgetLeft = [&] { return entryBudget - (now() - started); };
    auto cancelled = [&] { return request.cancelled && request.cancelled(); };
    std::optional<ApiTransportConfig> inUse = request.config ? request.config : m_current;
    auto giveUp = [&]() -> std::optional<CoreTransportResponse> {
        fallbackGuard(request.url, inUse, request.headers);
        return std::nullopt;
    };

    if (timeLeft() <= Duration(0) || cancelled() || budgetLeft() <= Duration(0))
        co_return giveUp();
    try {
        co_await withTimeout(ensureLoaded(), budgetLeft());
    } catch (const TimeoutError&) {
        co_return giveUp();
    }
    if (timeLeft() <= Duration(0) || cancelled())
        co_return giveUp();
    std::optional<ApiTransportConfig> config = request.config ? request.config : m_current;
    inUse = config;
    const std::optional<QString> airportHeader = airportHeaderOf(request.headers);
    const QString path = request.url.path();

    if (request.allowRefresh && config && (!airportHeader || *airportHeader == m_deps.tenant)
        && (config->origins.contains(originOfUrl(request.url)) || m_fallbackOrigins.contains(originOfUrl(request.url)))
        && path.startsWith(QLatin1String("/api/v3/client/"))) {
        if (!m_refreshing && !(m_nextRefreshAt && *m_nextRefreshAt > now()))
            m_refreshResult = toFuture(refresh());
        if (!config->isValidAt(wallSeconds()) && m_refreshResult) {
            try {
                co_await withTimeout(*m_refreshResult, std::max(budgetLeft(), Duration(0)));
            } catch (const TimeoutError&) {
                co_return giveUp();
            }
            if (timeLeft() <= Duration(0) || cancelled())
                co_return giveUp();
            config = m_current;
            inUse = config;
        }
    }

    bool onlyTransportHeaders = true;
    for (const auto& header : request.headers) {
        const QString name = header.first.toLower();
        onlyTransportHeaders = onlyTransportHeaders && (name == QLatin1String("x-airport-id") || name == QLatin1String("user-agent"));
    }
    const bool isDocumentFetch = request.config && request.method == QLatin1String("GET") && request.body.isEmpty()
        && path == documentPath() && !request.url.hasQuery() && onlyTransportHeaders;
    if (!config || !((config->enabled && config->isValidAt(wallSeconds())) || isDocumentFetch)
        || !coversRequest(request.url, *config, airportHeader))
        co_return giveUp();

    QList<Json> ordered;
    const QString lastGood = m_lastGoodEntry.value(m_deps.tenant);
    for (const Json& e : config->entries)
        if (!lastGood.isEmpty() && entryText(e) == lastGood)
            ordered.append(e);
    for (const Json& e : config->entries)
        if (lastGood.isEmpty() || entryText(e) != lastGood)
            ordered.append(e);

    for (qsizetype i = 0; i < ordered.size(); ++i) {
        const Json& entry = ordered[i];
        if (timeLeft() <= Duration(0) || cancelled() || budgetLeft() <= Duration(0))
            co_return giveUp();
        QString host = toQString(entry.value("address", std::string())).toLower();
        while (host.startsWith(QLatin1Char('.')))
            host.remove(0, 1);
        while (host.endsWith(QLatin1Char('.')))
            host.chop(1);
        const QStringList hints = hintAddresses(host, config);
        const Duration share = entryShare(budgetLeft(), int(ordered.size() - i), entryBudget);
        const Duration lookupStarted = now();
        QStringList resolved;
        try {
            resolved = co_await withTimeout(m_deps.resolve(host), hints.isEmpty() ? share : share / 2);
        } catch (...) {
            resolved.clear();
        }
        const QStringList addresses = DohResolver::normalizeAddressList(resolved + hints);
        if (cancelled())
            co_return giveUp();
        if (addresses.isEmpty()) {
            entryFailed(entry);
            if (timeLeft() > Duration(0) && !cancelled())
                continue;
            co_return giveUp();
        }
        if (timeLeft() <= Duration(0) || cancelled())
            co_return giveUp();
        const Duration connectBudget = share - (now() - lookupStarted);
        if (connectBudget < std::chrono::milliseconds(1))
            continue;

        Json core = Json::object();
        core["profile"] = Json { { "server_name", entry["server_name"] }, { "public_key", entry["public_key"] },
            { "short_id", entry["short_id"] }, { "fingerprint", entry["fingerprint"] } };
        Json list = Json::array();
        for (const QString& address : addresses) {
            const QString host = address.contains(QLatin1Char(':')) ? QLatin1Char('[') + address + QLatin1Char(']') : address;
            list.push_back((host + QLatin1Char(':') + QString::number(entry["port"].get<int>())).toStdString());
        }
        core["addresses"] = list;
        core["authority"] = authorityOf(request.url).toStdString();
        core["scope"] = config->scope.toStdString();
        core["method"] = request.method.toStdString();
        QString target = request.url.path(QUrl::FullyEncoded);
        if (request.url.hasQuery())
            target += QLatin1Char('?') + request.url.query(QUrl::FullyEncoded);
        core["path"] = target.toStdString();
        Json headers = Json::object();
        for (const auto& header : request.headers)
            headers[header.first.toStdString()] = header.second.toStdString();
        core["headers"] = headers;
        core["timeout_ms"] = std::clamp<qint64>(timeLeft().count(), 1, 30000);
        core["connect_timeout_ms"] = connectBudget.count();
        core["deadline_unix_ms"] = startedWallMs + request.overallTimeout.count();
        core["max_response_bytes"] = isDocumentFetch ? maxDocumentBytes : maxResponseBytes;

        std::optional<CoreTransportResult> outcome;
        try {
            outcome = co_await withTimeout(m_deps.coreRequest(core, request.body), std::max(timeLeft(), Duration(1)));
        } catch (...) {
            throw ApiRealityRequestUncertain();
        }
        if (!outcome) {
            entryFailed(entry);
            co_return giveUp();
        }
        const Json* result = &outcome->result;
        if (result->contains("error") && (*result)["error"].is_object()) {
            const Json& error = (*result)["error"];
            const auto sent = error.find("may_have_sent");
            if (sent != error.end() && sent->is_boolean() && !sent->get<bool>()) {
                entryFailed(entry);
                continue;
            }
            throw ApiRealityRequestUncertain();
        }
        try {
            const Json& response = result->at("response");
            const Json& status = response.at("status");
            const Json& replyHeaders = response.at("headers");
            if (!status.is_number_integer() || status.get<qint64>() < 100 || !replyHeaders.is_object() || !response.contains("body"))
                throw ReplyFormatError(QStringLiteral("Invalid API response"));
            CoreTransportResponse out;
            out.statusCode = int(status.get<qint64>());
            for (auto it = replyHeaders.begin(); it != replyHeaders.end(); ++it)
                out.headers.insert(toQString(it.key()), it.value().is_string() ? toQString(it.value().get<std::string>()) : QString());
            out.body = outcome->body;
            m_lastGoodEntry.insert(m_deps.tenant, entryText(entry));
            co_return out;
        } catch (...) {
            throw ApiRealityRequestUncertain();
        }
    }
    co_return giveUp();
}

TetherClient::CoreTransport ApiTransportConfigService::tetherHook()
{
    return [this](CoreTransportRequest offer) -> QCoro::Task<std::optional<CoreTransportResponse>> {
        SendRequest request;
        request.url = offer.url;
        request.method = offer.method;
        request.allowRefresh = true;
        request.overallTimeout = offer.overallTimeout;
        request.entryBudget = offer.entryBudget;
        request.body = offer.body;
        request.headers = offer.headers;
        co_return co_await sendViaCore(std::move(request));
    };
}
