#include "app/transport/encrypted_http.h"

#include "app/log/secure_logger.h"
#include "app/log/trace_ids.h"
#include "app/platform/crypto.h"
#include "app/runtime/timeout.h"
#include "app/runtime/worker.h"
#include "app/transport/core_library_access.h"
#include "app/transport/encrypted_http_errors.h"
#include "app/transport/envelope_cipher.h"
#include "app/transport/middleware_health.h"
#include "app/transport/reply_format_error.h"
#include "app/transport/request_scope_check.h"
#include "app/transport/session_key_source.h"
#include "app/transport/trace_id.h"
#include "app/transport/transport_secure_store.h"
#include "app/transport/transport_state_error.h"

#include <QRegularExpression>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

const QString kV3Query = QStringLiteral("/api/v3/client/query");
const QString kPreAuthQuery = QStringLiteral("/api/v3/client/pre-auth/query");

// Replies nested deeper than this are refused before anything walks them.
constexpr int kMaxReplyDepth = 512;

// A reply that failed a check; message() is the English diagnostic.
EncryptedHttpException rejected(EncryptedHttpProblem problem, bool timestamp, bool integrity)
{
    EncryptedHttpException::Flags flags;
    flags.timestampRejected = timestamp;
    flags.integrityFailure = integrity;
    const QString message = [problem] {
        switch (problem) {
        case EncryptedHttpProblem::replySignatureInvalid:
            return QStringLiteral("response signature verification failed");
        case EncryptedHttpProblem::replyFieldsMissing:
            return QStringLiteral("response lacks encrypted fields");
        case EncryptedHttpProblem::replyTimestampType:
            return QStringLiteral("response timestamp field has an invalid type");
        case EncryptedHttpProblem::replyExpired:
            return QStringLiteral("response expired; not accepted");
        case EncryptedHttpProblem::replyFieldsType:
            return QStringLiteral("response encrypted fields have an invalid type");
        case EncryptedHttpProblem::replyFieldsEncoding:
            return QStringLiteral("response encrypted fields have an invalid encoding");
        case EncryptedHttpProblem::replyIvLength:
            return QStringLiteral("invalid IV length");
        case EncryptedHttpProblem::replyTagLength:
            return QStringLiteral("invalid tag length");
        case EncryptedHttpProblem::replyDecryptionFailed:
            return QStringLiteral("response decryption failed");
        default:
            return QStringLiteral("response rejected");
        }
    }();
    return EncryptedHttpException(message, 500, flags, problem);
}

// An outer refusal worded around the service's message.
EncryptedHttpException outerRefusal(EncryptedHttpProblem problem, const QString& lead, const QString& message, qint64 code)
{
    return EncryptedHttpException(lead + message, code, {}, problem, message);
}

bool nestedTooDeep(const QByteArray& text)
{
    int depth = 0;
    bool inString = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxReplyDepth)
                return true;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

// The JSON object of a reply text; a parse or type failure is a ReplyFormatError.
Json decodeObject(const QByteArray& text)
{
    if (nestedTooDeep(text))
        throw ReplyFormatError(QStringLiteral("reply nested too deeply"));
    std::optional<Json> parsed = parseJson(text);
    if (!parsed)
        throw ReplyFormatError(QStringLiteral("reply is not JSON"));
    if (!parsed->is_object())
        throw ReplyFormatError(QStringLiteral("reply is not a JSON object"));
    return std::move(*parsed);
}

std::optional<QString> encryptedHttpTextMember(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return toQString(it->get<std::string>());
}

QByteArray decodeBase64Strict(const std::string& text, bool* ok)
{
    QByteArray::FromBase64Result r
        = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text), QByteArray::AbortOnBase64DecodingErrors);
    *ok = bool(r);
    return r.decoded;
}

qint64 nowSeconds()
{
    return Clock::instance().wallNowMs() / 1000;
}

} // namespace

EncryptedHttp::EncryptedHttp(Dependencies deps)
    : m_deps(std::move(deps))
{
    MiddlewareFailover::Dependencies failover;
    failover.post = m_deps.post;
    failover.middleware = m_deps.middleware;
    const RequestScopeCheck* scope = m_deps.scope;
    failover.ensureScope = [scope](const QString& tenant, qint64 generation) { scope->ensure(tenant, generation); };
    failover.baseUrls = m_deps.requestBaseUrls;
    m_failover = std::make_unique<MiddlewareFailover>(std::move(failover));
}

EncryptedHttp::~EncryptedHttp()
{
    Crypto::wipe(m_sessionKey);
}

bool EncryptedHttp::isSupportedRoute(const QString& apiPath)
{
    static const QStringList routes { QStringLiteral("/api/v2/query"), kV3Query, kPreAuthQuery, QStringLiteral("/api/v3/client/telemetry"),
        QStringLiteral("/api/v3/client/crash-report") };
    return routes.contains(apiPath);
}

QByteArray EncryptedHttp::hmacKeyFor(const QByteArray& sessionKey)
{
    return Crypto::hex(Crypto::sha256(sessionKey)).toUtf8();
}

Json EncryptedHttp::buildRequestEnvelope(const Json& body, const QByteArray& key)
{
    const EnvelopeCipher cipher(key);
    const EncryptedEnvelope envelope = cipher.encryptBytes(compactJson(body));
    const QByteArray e = envelope.ciphertext.toBase64();
    const QByteArray i = envelope.nonce.toBase64();
    const QByteArray g = envelope.tag.toBase64();
    const QByteArray t = QByteArray::number(envelope.timestamp);
    const QString signature = Crypto::hex(Crypto::hmacSha256(hmacKeyFor(key), e + i + g + t));
    Json j = envelope.toJson();
    j["signature"] = signature.toStdString();
    return j;
}

void EncryptedHttp::verifyEnvelopeSignature(const QByteArray& hmacKey, const Json& signature, const QString& signedText)
{
    if (!signature.is_string() || signature.get_ref<const std::string&>().empty()) {
        appLog(QStringLiteral("[EncryptedHttp] Response signature missing or not a string"));
        throw rejected(EncryptedHttpProblem::replySignatureInvalid, false, true);
    }
    const QByteArray hexText = QByteArray::fromStdString(signature.get<std::string>());
    static const QRegularExpression hexPattern(QStringLiteral("^[0-9A-Fa-f]+$"));
    const bool decodable = hexText.size() % 2 == 0 && hexPattern.match(QString::fromLatin1(hexText)).hasMatch();
    const QByteArray expected = Crypto::hmacSha256(hmacKey, signedText.toUtf8());
    if (!decodable || !Crypto::constantTimeEquals(QByteArray::fromHex(hexText), expected)) {
        appLog(QStringLiteral("[EncryptedHttp] Response signature mismatch"));
        throw rejected(EncryptedHttpProblem::replySignatureInvalid, false, true);
    }
}

QString EncryptedHttp::openResponseEnvelope(const Json& reply, const QByteArray& key)
{
    for (const char* field : { "encrypted_data", "iv", "tag", "timestamp" })
        if (!reply.contains(field))
            throw rejected(EncryptedHttpProblem::replyFieldsMissing, false, true);
    const Json& ts = reply["timestamp"];
    if (!ts.is_number())
        throw rejected(EncryptedHttpProblem::replyTimestampType, true, true);
    // The fraction is cut off; a value outside any clock's range is simply out of the window.
    qint64 timestamp = 0;
    bool representable = true;
    if (ts.is_number_float()) {
        const double raw = ts.get<double>();
        representable = std::isfinite(raw) && std::abs(raw) < 9.0e15;
        timestamp = representable ? qint64(raw) : 0;
    } else if (ts.is_number_unsigned()) {
        representable = ts.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<qint64>::max());
        timestamp = representable ? qint64(ts.get<std::uint64_t>()) : 0;
    } else {
        timestamp = ts.get<qint64>();
    }
    const qint64 now = nowSeconds();
    if (!representable || timestamp < now - timestampWindowSeconds || timestamp > now + timestampWindowSeconds) {
        appLog(QStringLiteral("[EncryptedHttp] Response timestamp expired: response=%1, now=%2")
                   .arg(representable ? QString::number(timestamp) : compactJsonText(ts))
                   .arg(now));
        throw rejected(EncryptedHttpProblem::replyExpired, true, false);
    }
    const Json& e = reply["encrypted_data"];
    const Json& i = reply["iv"];
    const Json& g = reply["tag"];
    if (!e.is_string() || !i.is_string() || !g.is_string())
        throw rejected(EncryptedHttpProblem::replyFieldsType, false, true);
    bool okE = false, okI = false, okG = false;
    EncryptedEnvelope envelope;
    envelope.ciphertext = decodeBase64Strict(e.get<std::string>(), &okE);
    envelope.nonce = decodeBase64Strict(i.get<std::string>(), &okI);
    envelope.tag = decodeBase64Strict(g.get<std::string>(), &okG);
    envelope.timestamp = timestamp;
    if (!okE || !okI || !okG)
        throw rejected(EncryptedHttpProblem::replyFieldsEncoding, false, true);
    if (envelope.nonce.size() != 12)
        throw rejected(EncryptedHttpProblem::replyIvLength, false, true);
    if (envelope.tag.size() != 16)
        throw rejected(EncryptedHttpProblem::replyTagLength, false, true);
    const QString signedText
        = toQString(e.get<std::string>()) + toQString(i.get<std::string>()) + toQString(g.get<std::string>()) + QString::number(timestamp);
    verifyEnvelopeSignature(hmacKeyFor(key), reply.value("signature", Json()), signedText);
    const EnvelopeCipher cipher(key);
    const std::optional<QString> text = cipher.decryptText(envelope);
    if (!text)
        throw rejected(EncryptedHttpProblem::replyDecryptionFailed, false, true);
    return *text;
}

void EncryptedHttp::raiseOuterError(qint64 code, const Json& reply)
{
    const QString message = encryptedHttpTextMember(reply, "message").value_or(QStringLiteral("Unknown error"));
    switch (code) {
    case 1001:
        throw outerRefusal(EncryptedHttpProblem::keyInvalid, QStringLiteral("invalid key: "), message, code);
    case 1002:
        throw EncryptedHttpException(QStringLiteral("RSA key error: ") + message, code);
    case 1003:
        appLog(QStringLiteral(
                   "[EncryptedHttp] 1003 replay rejected (server-side dedupe). If this fires after our retry rewrite, retry path is "
                   "reusing the same encrypted body — investigate _postJsonWithMiddlewareFailover. message=")
            + message);
        throw outerRefusal(
            EncryptedHttpProblem::alreadyProcessed, QStringLiteral("request already processed, do not submit again: "), message, code);
    case 1004:
        throw outerRefusal(EncryptedHttpProblem::serviceDecryptionFailed, QStringLiteral("decryption failed: "), message, code);
    case 2001:
        throw EncryptedHttpException(QStringLiteral("Server connection failed: ") + message, code);
    case 2002:
        throw outerRefusal(EncryptedHttpProblem::authenticationFailed, QStringLiteral("credentials refused: "), message, code);
    case 2003:
        throw outerRefusal(EncryptedHttpProblem::tooFrequent, QStringLiteral("too many requests: "), message, code);
    case 3001:
        throw DeviceLimitReachedException(message);
    case 3002:
        throw DeviceKickedException(message);
    case 3003:
        throw EncryptedHttpException(QStringLiteral("Device not found: ") + message, code);
    case 4001:
        throw EncryptedHttpException(QStringLiteral("Invalid parameters: ") + message, code);
    case 4002:
        throw EncryptedHttpException(QStringLiteral("Service disabled: ") + message, code);
    case 5001:
        throw EncryptedHttpException(QStringLiteral("Key configuration error: ") + message, code);
    default:
        throw EncryptedHttpException(message, code);
    }
}

Future<void> EncryptedHttp::initialize(bool fast)
{
    if (m_initialized)
        return Future<void>::ready();
    return m_initFlight.run([this, fast] { return runInitialize(fast); }, [this] { return m_initialized; });
}

QCoro::Task<void> EncryptedHttp::runInitialize(bool fast)
{
    if (m_deps.transportMode != QLatin1String("v3-required") && m_deps.transportMode != QLatin1String("legacy"))
        throw TransportStateError(QStringLiteral("invalid client transport mode"));
    co_await m_deps.storage->ready();
    QByteArray key = co_await m_deps.keys->getKey(fast);
    const EnvelopeCipher check(key); // "Master key must be 32 bytes"
    Crypto::wipe(m_sessionKey);
    m_sessionKey = key;
    Crypto::wipe(key);
    m_initialized = true;
}

void EncryptedHttp::wipe()
{
    Crypto::wipe(m_sessionKey);
    m_sessionKey.clear();
    m_initialized = false;
    m_refreshInFlight.reset();
}

Future<bool> EncryptedHttp::refreshKeyLocked()
{
    if (m_refreshInFlight)
        return *m_refreshInFlight;
    Completer<bool> pending;
    m_refreshInFlight = pending.future();
    spawn(runRefresh(pending), QStringLiteral("encrypted http key refresh"));
    return pending.future();
}

QCoro::Task<bool> EncryptedHttp::runRefresh(Completer<bool> pending)
{
    const Future<bool> mine = pending.future();
    auto finish = [this, mine]() {
        if (m_refreshInFlight && m_refreshInFlight->sameAs(mine))
            m_refreshInFlight.reset();
    };
    bool outcome = false;
    try {
        try {
            outcome = co_await withTimeout(toFuture(m_deps.keys->refreshKey()), keyRefreshLimit);
        } catch (const TimeoutError&) {
            appLog(QStringLiteral("[EncryptedHttp] Key refresh timed out after 30s; releasing lock with false so waiters retry rather than "
                                  "propagate timeout"));
            finish();
            pending.complete(false);
            co_return false;
        }
        if (outcome) {
            QByteArray key = co_await m_deps.keys->getKey(false);
            const EnvelopeCipher check(key);
            // A refresh forgotten by wipe() meanwhile installs nothing.
            if (m_refreshInFlight && m_refreshInFlight->sameAs(mine)) {
                Crypto::wipe(m_sessionKey);
                m_sessionKey = key;
            }
            Crypto::wipe(key);
        }
    } catch (...) {
        finish();
        pending.fail(std::current_exception());
        co_return false;
    }
    finish();
    pending.complete(outcome);
    co_return outcome;
}

QCoro::Task<Json> EncryptedHttp::postEncrypted(
    Json body, bool allowMiddlewareRetry, QString apiPath, qint64 sessionGeneration, QString tenantId, Options options)
{
    const QString traceId = options.traceId.value_or(newTraceId());
    try {
        co_return co_await send(std::move(body), allowMiddlewareRetry, apiPath, sessionGeneration, tenantId, std::move(options), traceId);
    } catch (...) {
        attachTraceId(std::current_exception(), traceId);
        throw;
    }
}

QCoro::Task<Json> EncryptedHttp::send(
    Json body, bool allowMiddlewareRetry, QString apiPath, qint64 sessionGeneration, QString tenantId, Options options, QString traceId)
{
    // 1. The route.
    if (!isSupportedRoute(apiPath))
        throw ArgumentError(QStringLiteral("apiPath"), QStringLiteral("unsupported query route"));
    if (apiPath == QLatin1String("/api/v2/query") && m_deps.transportMode == QLatin1String("v3-required"))
        throw TransportStateError(QStringLiteral("legacy query disabled in required V3 mode"));
    const RequestScopeCheck& scope = *m_deps.scope;

    // 2. Scope, affinity, readiness.
    scope.ensure(tenantId, sessionGeneration);
    const qint64 affinity = m_deps.middleware->affinityGeneration(tenantId);
    co_await initialize();

    // 3. The key of this call and its identifier.
    QByteArray key;
    if (options.authorityKey) {
        if (options.authorityKey->size() != 32)
            throw TransportStateError(QStringLiteral("invalid persisted client authority key"));
        key = *options.authorityKey;
    } else {
        key = co_await m_deps.keys->getKey(false);
    }
    const QString currentKeyId = m_deps.keys->keyId();
    if (!options.authorityKey && options.keyId && *options.keyId != currentKeyId)
        throw TransportStateError(QStringLiteral("identity operation key changed"));

    // 4. The device.
    const QString deviceId = (co_await m_deps.storage->read(QStringLiteral("device_id"))).value_or(QString());
    if (options.expectedDeviceId && *options.expectedDeviceId != deviceId)
        throw TransportStateError(QStringLiteral("identity operation device changed"));

    // 5. The body carries the trace.
    Json traced = body;
    traced["trace_id"] = traceId.toStdString();

    // 6. Headers.
    HttpHeaders headers { { QStringLiteral("X-Device-ID"), deviceId }, { QStringLiteral("X-Key-ID"), options.keyId.value_or(currentKeyId) },
        { QStringLiteral("X-Airport-ID"), tenantId } };
    if (apiPath == kV3Query || apiPath == kPreAuthQuery)
        for (const auto& header : m_deps.core->clientCapabilityHeaders())
            putHeader(headers, header.first, header.second);
    for (const auto& header : options.extraHeaders)
        putHeader(headers, header.first, header.second);

    // 7. The log label.
    const QString action = encryptedHttpTextMember(body, "a").value_or(QString());
    const QString label = (apiPath == kV3Query ? QStringLiteral("v3") : QStringLiteral("v2")) + QStringLiteral(" query ") + action;

    // 8. Post, sealing afresh for every attempt.
    MiddlewareFailover::Run run;
    run.allowRetry = allowMiddlewareRetry;
    run.apiPath = apiPath;
    run.buildBody = [traced, key] { return buildRequestEnvelope(traced, key); };
    run.headers = headers;
    run.affinityGeneration = affinity;
    run.statusPredicate = options.statusPredicate;
    run.sessionGeneration = sessionGeneration;
    run.tenantId = tenantId;
    run.label = label;
    const MiddlewareResponse posted = co_await m_failover->run(std::move(run));

    // 9. Scope again; the entry-pool version.
    scope.ensure(tenantId, sessionGeneration);
    if (m_deps.replyHeaders)
        m_deps.replyHeaders(posted.response.headers);

    // 10. Identity replies are small.
    const QByteArray replyBytes = posted.response.body.toUtf8();
    if (options.keyId && !(body.contains("o") && body["o"].is_object()) && replyBytes.size() > identityReplyLimit) {
        EncryptedHttpException::Flags flags;
        flags.integrityFailure = true;
        throw EncryptedHttpException(QStringLiteral("identity response exceeds size limit"), 500, flags);
    }

    // 11.
    consolePrint(QStringLiteral("[EncryptedHttp] %1 query -> %2%3, status=%4")
                     .arg(apiPath == kV3Query ? QStringLiteral("v3") : QStringLiteral("v2"), posted.baseUrl, apiPath)
                     .arg(posted.response.statusCode));

    // 12. Status.
    const int status = posted.response.statusCode;
    if (status != 200) {
        EncryptedHttpException::Flags flags;
        flags.replyStatus = status;
        QString message = QStringLiteral("HTTP ") + QString::number(status);
        if (replyBytes.size() <= replyBodyKeepLimit)
            flags.replyBody = posted.response.body;
        else
            message += QStringLiteral(", response body exceeds 64 KiB");
        throw EncryptedHttpException(message, status, flags);
    }

    // A reply too large for its operation goes before it is decoded (its text is JSON and
    // base64, so its length counts bytes).
    if (options.onRawReplySize)
        options.onRawReplySize(replyBytes.size());

    // 13. The outer answer. A large reply is parsed on a worker: megabytes of JSON held the
    // main thread away from its events for a tenth of a second.
    Json reply;
    if (options.decodeOffMainThread) {
        // Started outside the co_await: g++ 12 destroys a lambda temporary of a co_await expression twice.
        const Future<Json> parsed = runInWorker([replyBytes] { return decodeObject(replyBytes); });
        reply = co_await parsed;
        scope.ensure(tenantId, sessionGeneration);
    } else {
        reply = decodeObject(replyBytes);
    }
    const auto code = reply.find("code");
    if (code != reply.end() && !code->is_number_integer())
        throw ReplyFormatError(QStringLiteral("reply code is not an integer"));
    const qint64 outer = code == reply.end() ? 0 : code->get<qint64>();
    if (outer != 0) {
        if ((outer == 1001 || outer == 1005) && options.allowKeyRefreshRetry && !options.keyId) {
            const bool refreshed = co_await refreshKeyLocked();
            if (refreshed) {
                scope.ensure(tenantId, sessionGeneration);
                Options again = options;
                again.allowKeyRefreshRetry = false;
                co_return co_await send(
                    std::move(body), allowMiddlewareRetry, apiPath, sessionGeneration, tenantId, std::move(again), traceId);
            }
        }
        raiseOuterError(outer, reply);
    }

    // 14. Open the reply.
    const QString text = openResponseEnvelope(reply, key);
    Crypto::wipe(key);

    // 15. Check and decode the inner reply; for a large reply both on a worker.
    Json inner;
    if (options.decodeOffMainThread) {
        const std::function<void(const QString&)> check = options.onReplyText;
        const std::function<void(const QString&)> check2 = options.onReplyText2;
        const Future<Json> decoded = runInWorker([text, check, check2] {
            if (check)
                check(text);
            if (check2)
                check2(text);
            return decodeObject(text.toUtf8());
        });
        inner = co_await decoded;
    } else {
        if (options.onReplyText)
            options.onReplyText(text);
        if (options.onReplyText2)
            options.onReplyText2(text);
        inner = decodeObject(text.toUtf8());
    }
    scope.ensure(tenantId, sessionGeneration);

    // 16. The inner code.
    const auto c = inner.find("c");
    const qint64 innerCode = c != inner.end() && c->is_number_integer() ? c->get<qint64>() : -1;
    if (innerCode != 0) {
        EncryptedHttpException::Flags flags;
        flags.serverVerified = true;
        flags.operationReceipt = OperationReceipt::parse(inner.value("operation_receipt", Json()));
        const std::optional<QString> message = encryptedHttpTextMember(inner, "m");
        if (!message)
            throw EncryptedHttpException(QStringLiteral("request failed"), innerCode, flags, EncryptedHttpProblem::requestFailed);
        throw EncryptedHttpException(*message, innerCode, flags);
    }

    // 17. A reply that passed every check keeps the session on this node.
    if (tenantId == scope.airportId() && sessionGeneration == scope.sessionGeneration()) {
        const std::optional<QString> session = encryptedHttpTextMember(body, "s");
        const bool hasSession = session && !session->isEmpty();
        const bool isAuth = action == QLatin1String("auth.login") || action == QLatin1String("auth.token_login")
            || action == QLatin1String("auth.register");
        m_deps.middleware->recordSuccess(posted.baseUrl, sessionGeneration, tenantId, hasSession, isAuth, posted.affinityGeneration);
    }
    co_return inner;
}
