#include "app/support/cs_image_service.h"

#include "app/api/airport_service.h"
#include "app/api/api_errors.h"
#include "app/api/client_mutation_recorder.h"
#include "app/api/client_mutation_routes.h"
#include "app/api/deployment_values.h"
#include "app/api/key_manager_access.h"
#include "app/api/secure_storage_access.h"
#include "app/platform/crypto.h"
#include "app/runtime/timeout.h"
#include "app/storage/session_cache.h"
#include "app/storage/session_cache_stale.h"
#include "app/support/cs_chat_errors.h"
#include "app/transport/encrypted_http.h"
#include "app/transport/encrypted_http_errors.h"
#include "app/transport/operation_receipt.h"

#include "protocol/cs_image_proof_labels.h"

#include <QStringDecoder>
#include <QtEndian>

#include <cmath>
#include <limits>

namespace {

const QString kImagePath = QStringLiteral("/api/v3/client/cs/image");

[[noreturn]] void refuse(const QString& code, const QString& message)
{
    throw CsChatError(code, message);
}

// A reply that failed a check of this client: code 500, never a statement of the service.
[[noreturn]] void refuseReply(const QString& message)
{
    EncryptedHttpFlags flags;
    flags.integrityFailure = true;
    throw EncryptedHttpException(message, 500, flags);
}

bool csImageServicePresentText(const std::optional<QString>& value)
{
    return value && !value->isEmpty();
}

bool isStrictUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)decoder.decode(bytes);
    return !decoder.hasError();
}

std::optional<QByteArray> base64Member(const Json& object, const char* key)
{
    return Crypto::decodeBase64(QString::fromStdString(object.at(key).get<std::string>()));
}

} // namespace

CsImageService& CsImageService::instance()
{
    static CsImageService service([] {
        Dependencies deps;
        deps.transportMode = []() -> std::optional<QString> {
            const QString mode = DeploymentValues::clientTransportMode();
            return mode.isEmpty() ? std::nullopt : std::optional<QString>(mode);
        };
        deps.trustedOrigin = [] { return AirportService::instance().trustedOrigin(); };
        deps.airportId = [] {
            const QString id = AirportService::instance().airportId().trimmed();
            return id.isEmpty() ? DeploymentValues::defaultAirportId() : id;
        };
        deps.storage = &SecureStorageAccess::production();
        deps.keys = &KeyManagerAccess::production();
        deps.sessionGeneration = [] { return qint64(SessionCache::instance().generation()); };
        deps.newHttp = [] { return CsImageHttp::create(); };
        deps.clock = &Clock::instance();
        return deps;
    }());
    return service;
}

CsImageService::CsImageService(Dependencies deps)
    : m_deps(std::move(deps))
{
}

qint64 CsImageService::nowSeconds() const
{
    Clock& clock = m_deps.clock ? *m_deps.clock : Clock::instance();
    return clock.wallNowMs() / 1000;
}

QByteArray CsImageService::uploadLabel()
{
    return QByteArray(kCsImageUploadProofLabel, sizeof(kCsImageUploadProofLabel));
}

QByteArray CsImageService::downloadLabel()
{
    return QByteArray(kCsImageDownloadProofLabel, sizeof(kCsImageDownloadProofLabel));
}

QString CsImageService::sha256Hex(const QByteArray& bytes)
{
    return Crypto::hex(Crypto::sha256(bytes));
}

QString CsImageService::proof(const QByteArray& label, const QStringList& fields, const QByteArray& key)
{
    QByteArray transcript = label;
    for (const QString& field : fields) {
        const QByteArray utf8 = field.toUtf8();
        if (quint64(utf8.size()) > std::numeric_limits<quint32>::max())
            refuse(CsChatErrorCode::proofFieldTooLong, QStringLiteral("proof field too long"));
        char length[4];
        qToBigEndian(quint32(utf8.size()), length);
        transcript.append(length, 4);
        transcript.append(utf8);
    }
    return Crypto::hex(Crypto::hmacSha256(EncryptedHttp::hmacKeyFor(key), transcript));
}

QCoro::Task<std::optional<QString>> CsImageService::deviceId()
{
    auto reading = m_deps.storage->read(QStringLiteral("device_id"));
    co_return co_await std::move(reading);
}

QCoro::Task<CsImageScope> CsImageService::resolveScope(qint64 generation)
{
    const std::optional<QString> mode = m_deps.transportMode();
    if (!mode || *mode == QLatin1String("legacy"))
        throw ProviderV3ContractIncompatibility(QStringLiteral("client_v3_required"));
    CsImageScope scope;
    const std::optional<QString> origin = m_deps.trustedOrigin();
    scope.airportId = m_deps.airportId();
    auto readingDevice = deviceId();
    const std::optional<QString> device = co_await std::move(readingDevice);
    auto readingToken = m_deps.keys->sessionToken();
    const std::optional<QString> token = co_await std::move(readingToken);
    auto readingOwner = m_deps.keys->accountOwner();
    const std::optional<QString> owner = co_await std::move(readingOwner);
    auto readingKey = m_deps.keys->getKey(false);
    scope.key = co_await std::move(readingKey);
    scope.keyId = m_deps.keys->keyId();
    if (!csImageServicePresentText(origin) || !csImageServicePresentText(device) || !csImageServicePresentText(token)
        || !csImageServicePresentText(owner) || scope.keyId.isEmpty() || m_deps.sessionGeneration() != generation)
        refuse(CsChatErrorCode::scopeUnavailable, QStringLiteral("V3 support image scope unavailable"));
    scope.origin = *origin;
    scope.deviceId = *device;
    scope.sessionToken = *token;
    scope.accountOwner = *owner;
    scope.generation = generation;
    // A bare https origin: the credentials go to this host and port only.
    const QUrl url(scope.origin, QUrl::StrictMode);
    const QString path = url.path();
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery()
        || url.hasFragment() || !(path.isEmpty() || path == QLatin1String("/")))
        refuse(CsChatErrorCode::originUntrusted, QStringLiteral("V3 support image origin not trusted"));
    scope.originUrl = url;
    co_return scope;
}

QCoro::Task<void> CsImageService::checkScope(CsImageScope scope)
{
    const std::optional<QString> origin = m_deps.trustedOrigin();
    const QString airport = m_deps.airportId();
    auto readingDevice = deviceId();
    const std::optional<QString> device = co_await std::move(readingDevice);
    auto readingOwner = m_deps.keys->accountOwner();
    const std::optional<QString> owner = co_await std::move(readingOwner);
    if (origin != scope.origin || airport != scope.airportId || device != scope.deviceId || owner != scope.accountOwner
        || m_deps.sessionGeneration() != scope.generation)
        throw SessionCacheStale();
}

QCoro::Task<qint64> CsImageService::upload(QString sessionUuid, QByteArray bytes, qint64 generation)
{
    if (bytes.isEmpty() || bytes.size() > kImageLimit)
        refuse(CsChatErrorCode::imageSize, QStringLiteral("support image size out of bounds"));
    auto resolving = resolveScope(generation);
    const CsImageScope scope = co_await std::move(resolving);
    auto firstCheck = checkScope(scope);
    co_await std::move(firstCheck);

    const QString sha = sha256Hex(bytes);
    Json params = Json::object();
    params["session_uuid"] = sessionUuid.toStdString();
    params["sha256"] = sha.toStdString();
    params["size_bytes"] = qint64(bytes.size());
    const ClientMutationRouteSpec* route = ClientMutationRoutes::find(QStringLiteral("cs.send_image"));
    if (!route)
        throw ProviderV3ContractIncompatibility(QStringLiteral("client_v3_action_unsupported"));
    ClientMutationRecorder recorder(*m_deps.storage, scope.airportId, scope.deviceId);
    auto preparing = recorder.prepare(
        scope.accountOwner, scope.airportId, scope.key, scope.keyId, scope.sessionToken, *route, scope.deviceId, std::move(params));
    const PendingClientMutation pending = co_await std::move(preparing);
    auto secondCheck = checkScope(scope);
    co_await std::move(secondCheck);
    if (pending.authorityKey.isEmpty() || pending.authoritySessionToken.isEmpty())
        refuse(CsChatErrorCode::authorityUnavailable, QStringLiteral("persisted V3 client authority unavailable"));

    // From here on the request speaks with the authority the journal pinned.
    CsImageScope pinned = scope;
    pinned.sessionToken = pending.authoritySessionToken;
    pinned.keyId = pending.authorityKeyId;
    pinned.key = pending.authorityKey;
    const QString uploadProof = proof(uploadLabel(),
        { pinned.airportId, pinned.deviceId, pinned.keyId, pinned.sessionToken, pending.operationId,
            QString::number(pending.operationCreatedAt), sessionUuid, sha },
        pinned.key);
    auto sending = send(QByteArrayLiteral("POST"), uploadProof, pinned, sessionUuid, std::nullopt, pending, bytes);
    const QByteArray reply = co_await std::move(sending);
    auto thirdCheck = checkScope(scope);
    co_await std::move(thirdCheck);
    const Json object = openResponse(reply, pinned.key);

    const auto c = object.find("c");
    const qint64 code = c != object.end() && c->is_number() ? (c->is_number_float() ? qint64(c->get<double>()) : c->get<qint64>()) : -1;
    if (code != 0) {
        std::optional<OperationReceipt> receipt;
        if (const auto r = object.find("operation_receipt"); r != object.end())
            receipt = OperationReceipt::parse(*r);
        // 4091: the service is still working on this operation; the record stays for the repeat.
        if (code != 4091 && receipt && receipt->matches(pending.operationId, pending.operationCreatedAt)) {
            auto clearing = recorder.clearIfCompleted(pending);
            co_await std::move(clearing);
        }
        const auto m = object.find("m");
        EncryptedHttpFlags flags;
        flags.serverVerified = true;
        flags.operationReceipt = receipt;
        throw EncryptedHttpException(
            m != object.end() && m->is_string() ? toQString(m->get<std::string>()) : QStringLiteral("support image upload failed"), code,
            flags);
    }
    auto clearing = recorder.clearIfCompleted(pending);
    co_await std::move(clearing);
    const auto d = object.find("d");
    if (d != object.end() && d->is_object()) {
        const auto seq = d->find("seq");
        if (seq != d->end() && seq->is_number())
            co_return seq->is_number_float() ? qint64(std::trunc(seq->get<double>())) : seq->get<qint64>();
    }
    co_return 0;
}

QCoro::Task<std::optional<QByteArray>> CsImageService::download(QString sessionUuid, qint64 seq, qint64 generation)
{
    if (seq <= 0)
        co_return std::nullopt;
    auto resolving = resolveScope(generation);
    const CsImageScope scope = co_await std::move(resolving);
    auto firstCheck = checkScope(scope);
    co_await std::move(firstCheck);
    const QString downloadProof = proof(downloadLabel(),
        { scope.airportId, scope.deviceId, scope.keyId, scope.sessionToken, sessionUuid, QString::number(seq) }, scope.key);
    auto sending = send(QByteArrayLiteral("GET"), downloadProof, scope, sessionUuid, seq, std::nullopt, std::nullopt);
    const QByteArray bytes = co_await std::move(sending);
    auto check = checkScope(scope);
    co_await std::move(check);
    if (bytes.isEmpty())
        co_return std::nullopt;
    if (bytes.size() > kImageLimit)
        refuseReply(QStringLiteral("support image response over its limit"));
    co_return bytes;
}

QCoro::Task<QByteArray> CsImageService::send(QByteArray method, QString proof, CsImageScope scope, QString sessionUuid,
    std::optional<qint64> seq, std::optional<PendingClientMutation> pending, std::optional<QByteArray> body)
{
    CsImageHttpRequest request;
    request.method = method;
    QUrl url = scope.originUrl;
    url.setPath(kImagePath);
    url.setQuery(QString());
    url.setFragment(QString());
    request.url = url;
    request.connectionTimeout = kExchangeLimit;
    auto header = [&request](const char* name, const QString& value) { request.headers.append({ QByteArray(name), value.toUtf8() }); };
    header("authorization", QStringLiteral("Bearer ") + scope.sessionToken);
    header("X-Airport-ID", scope.airportId);
    header("X-Device-ID", scope.deviceId);
    header("X-Key-ID", scope.keyId);
    header("X-CS-Session-UUID", sessionUuid);
    header("X-CS-Image-Proof", proof);
    if (seq)
        header("X-CS-Seq", QString::number(*seq));
    if (pending) {
        header("X-Client-Operation-Receipt", QStringLiteral("completed-v1"));
        header("Idempotency-Key", pending->operationId);
        header("X-Client-Operation-Created-At", QString::number(pending->operationCreatedAt));
        header("content-type", QStringLiteral("application/octet-stream"));
        if (!body || body->size() > kUploadBodyLimit)
            refuse(CsChatErrorCode::bodyTooLarge, QStringLiteral("support image upload body out of bounds"));
        request.body = *body;
    }
    request.replyLimit = pending ? kUploadReplyLimit : kImageLimit;

    std::shared_ptr<CsImageHttp> http = m_deps.newHttp();
    auto exchanging = exchangeWithin(http, std::move(request));
    co_return co_await std::move(exchanging);
}

QCoro::Task<QByteArray> CsImageService::exchangeWithin(std::shared_ptr<CsImageHttp> http, CsImageHttpRequest request)
{
    Clock& clock = m_deps.clock ? *m_deps.clock : Clock::instance();
    CsImageHttpReply reply;
    try {
        // The whole exchange, connection included, within its limit; the client goes either way.
        const Future<CsImageHttpReply> exchanged = withTimeout(http->exchange(std::move(request)), kExchangeLimit, clock);
        reply = co_await exchanged;
    } catch (...) {
        http->close();
        throw;
    }
    http->close();
    if (reply.status != 0 && (reply.status < 200 || reply.status > 299)) {
        EncryptedHttpFlags flags;
        flags.replyStatus = reply.status;
        throw EncryptedHttpException(QStringLiteral("support image request failed"), reply.status, flags);
    }
    if (reply.overLimit)
        refuseReply(QStringLiteral("support image response over its limit"));
    co_return reply.body;
}

Json CsImageService::openResponse(const QByteArray& reply, const QByteArray& key) const
{
    const std::optional<Json> parsed = isStrictUtf8(reply) ? parseJson(reply) : std::nullopt;
    if (!parsed || !parsed->is_object())
        refuseReply(QStringLiteral("support image response format invalid"));
    const Json& envelope = *parsed;
    const auto isText = [&envelope](const char* name) {
        const auto it = envelope.find(name);
        return it != envelope.end() && it->is_string();
    };
    const auto ts = envelope.find("timestamp");
    if (ts == envelope.end() || !ts->is_number() || !isText("encrypted_data") || !isText("iv") || !isText("tag"))
        refuseReply(QStringLiteral("support image envelope fields invalid"));
    double raw = ts->is_number_float() ? ts->get<double>()
        : ts->is_number_unsigned()     ? double(ts->get<quint64>())
                                       : double(ts->get<qint64>());
    if (!std::isfinite(raw) || std::abs(raw) > 9.0e15 || std::abs(std::trunc(raw) - double(nowSeconds())) > double(kReplyWindowSeconds))
        refuseReply(QStringLiteral("support image response expired"));
    const qint64 timestamp = qint64(std::trunc(raw));
    const std::string& e = envelope.at("encrypted_data").get_ref<const std::string&>();
    const std::string& i = envelope.at("iv").get_ref<const std::string&>();
    const std::string& g = envelope.at("tag").get_ref<const std::string&>();
    if (key.size() != Crypto::kAesKeyBytes)
        throw ArgumentError(QStringLiteral("key"), QStringLiteral("Master key must be 32 bytes"));
    const Json signature = envelope.contains("signature") ? envelope.at("signature") : Json();
    EncryptedHttp::verifyEnvelopeSignature(
        EncryptedHttp::hmacKeyFor(key), signature, QString::fromStdString(e + i + g) + QString::number(timestamp));
    const std::optional<QByteArray> ciphertext = base64Member(envelope, "encrypted_data");
    const std::optional<QByteArray> nonce = base64Member(envelope, "iv");
    const std::optional<QByteArray> tag = base64Member(envelope, "tag");
    if (!ciphertext || !nonce || !tag || nonce->size() != Crypto::kGcmNonceBytes || tag->size() != Crypto::kGcmTagBytes)
        refuseReply(QStringLiteral("support image response undecryptable"));
    const std::optional<QByteArray> plain = Crypto::aes256GcmOpen(key, *nonce, *ciphertext + *tag);
    if (!plain)
        refuseReply(QStringLiteral("support image response undecryptable"));
    const std::optional<Json> inner = isStrictUtf8(*plain) ? parseJson(*plain) : std::nullopt;
    if (!inner || !inner->is_object())
        refuseReply(QStringLiteral("support image response undecryptable"));
    return *inner;
}
