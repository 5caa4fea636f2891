#include "app/api/client_mutation_executor.h"

#include "app/api/airport_service.h"
#include "app/api/api_config.h"
#include "app/api/api_errors.h"
#include "app/api/client_mutation_recorder.h"
#include "app/api/key_manager_access.h"
#include "app/api/provider_api_selection.h"
#include "app/api/provider_core_access.h"
#include "app/api/query_operations.h"
#include "app/api/request_scope.h"
#include "app/api/secure_storage_access.h"
#include "app/api/session_cache_stale.h"
#include "app/runtime/clock.h"
#include "app/storage/write_chain.h"
#include "app/transport/encrypted_http.h"
#include "app/transport/encrypted_http_errors.h"

namespace {

Json dataOf(const Json& reply)
{
    const auto d = reply.find("d");
    if (d == reply.end() || !d->is_object())
        throw ApiFormatError(QStringLiteral("client mutation reply has no data object"));
    return *d;
}

} // namespace

ClientMutationExecutor& ClientMutationExecutor::instance()
{
    static ClientMutationExecutor executor([] {
        Dependencies deps;
        deps.scope = &RequestScope::production();
        deps.bootstrapGeneration = [] { return AirportService::instance().bootstrapGeneration(); };
        deps.hasTrustedOrigin = [] { return AirportService::instance().trustedOrigin().has_value(); };
        deps.storage = &SecureStorageAccess::production();
        deps.keys = &KeyManagerAccess::production();
        deps.readSessionToken = [] { return ApiConfig().readSessionToken(); };
        deps.http = &EncryptedHttp::instance();
        deps.core = &ProviderCoreAccess::production();
        deps.siteCapabilities = [] { return Json::object(); };
        return deps;
    }());
    return executor;
}

ClientMutationExecutor::ClientMutationExecutor(Dependencies deps)
    : m_deps(std::move(deps))
    , m_preparation(std::make_unique<WriteChain>())
{
}

ClientMutationExecutor::~ClientMutationExecutor() = default;

QCoro::Task<Json> ClientMutationExecutor::run(
    QString action, Json params, qint64 sessionGeneration, std::optional<Json> selection, OnReply onReply)
{
    const ClientMutationRouteSpec* found = ClientMutationRoutes::find(action);
    if (!found)
        throw ArgumentError(QStringLiteral("action"), QStringLiteral("not a client mutation"));
    const ClientMutationRouteSpec row = *found;
    if (!ProviderApiSelection::shouldRouteAsV3Mutation(action, selection))
        throw ProviderV3ContractIncompatibility(QStringLiteral("client_v3_action_unsupported"));

    // The scope of the call, and the guard run after every wait.
    const RequestScope& scope = *m_deps.scope;
    const QString tenant = scope.airportId();
    const qint64 bootstrap = m_deps.bootstrapGeneration();
    const QString device = (co_await m_deps.storage->read(QStringLiteral("device_id"))).value_or(QString());
    const bool trusted = m_deps.hasTrustedOrigin();
    auto guard = [&] {
        if (scope.airportId() != tenant || m_deps.bootstrapGeneration() != bootstrap || scope.sessionGeneration() != sessionGeneration)
            throw SessionCacheStale();
    };
    guard();
    if (device.isEmpty() || !trusted)
        throw ApiStateError(QStringLiteral("V3 client scope unavailable"));

    // The authority.
    ClientMutationAuthority authority;
    if (row.route == ClientMutationRoute::session) {
        authority.sessionToken = co_await m_deps.keys->sessionToken();
        if (!authority.sessionToken)
            authority.sessionToken = co_await m_deps.readSessionToken();
        std::optional<QString> owner = co_await m_deps.keys->accountOwner();
        if (!owner || owner->isEmpty())
            owner = co_await m_deps.storage->read(QStringLiteral("user_id"));
        authority.accountOwner = owner.value_or(QString());
    }
    authority.key = co_await m_deps.keys->getKey(false);
    authority.keyId = m_deps.keys->keyId();
    guard();
    if (row.route == ClientMutationRoute::session && (!authority.sessionToken || authority.accountOwner.isEmpty()))
        // cjk-ok: a stand-in for the service's 2001 session refusal; callers take it as one, message included
        throw EncryptedHttpException(QStringLiteral("无效的会话"), 2001);
    if (authority.keyId.isEmpty())
        throw ApiStateError(QStringLiteral("V3 client authority unavailable"));
    const Json sorted = sortedJsonObject(params);

    if (row.effect == ClientMutationEffect::effect) {
        auto recorder = std::make_shared<ClientMutationRecorder>(*m_deps.storage, tenant, device);
        // Preparations run one at a time; a failure releases the chain like a success does.
        Completer<PendingClientMutation> prepared;
        const QString token = authority.sessionToken.value_or(QString());
        m_preparation->run<void>(
            [&guard, recorder, authority, tenant, token, row, device, sorted, prepared]() mutable -> QCoro::Task<void> {
                try {
                    guard();
                    prepared.complete(co_await recorder->prepare(
                        authority.accountOwner, tenant, authority.key, authority.keyId, token, row, device, sorted));
                } catch (...) {
                    prepared.fail(std::current_exception());
                }
            });
        const PendingClientMutation record = co_await prepared.future();
        guard();
        if (record.authorityKey.isEmpty())
            throw ApiStateError(QStringLiteral("persisted V3 client authority unavailable"));
        ClientMutationRequest request { row, record.params, authority.sessionToken, record, tenant, device, sessionGeneration, authority };
        Json reply;
        std::exception_ptr failure;
        std::optional<EncryptedHttpException> stated;
        try {
            reply = co_await sendClientMutation(request);
        } catch (const EncryptedHttpException& e) {
            stated = e;
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (stated) {
            guard();
            // Only a failure the service stated for this very operation settles the record.
            if (stated->serverVerified() && !stated->integrityFailure() && stated->serviceCode() != 4091 && stated->operationReceipt()
                && stated->operationReceipt()->matches(record.operationId, record.operationCreatedAt)) {
                co_await recorder->clearIfCompleted(record);
                guard();
            }
        }
        if (failure)
            std::rethrow_exception(failure);
        guard();
        const Json d = dataOf(reply);
        if (onReply) {
            co_await onReply(d);
            guard();
        }
        co_await recorder->clearIfCompleted(record);
        guard();
        co_return d;
    }

    if (canonicalJsonText(sorted).toUtf8().size() > row.bodyBudget)
        throw ApiStateError(QStringLiteral("client mutation request exceeds its route body budget"));
    ClientMutationRequest request { row, sorted, authority.sessionToken, std::nullopt, tenant, device, sessionGeneration, authority };
    const Json reply = co_await sendClientMutation(request);
    guard();
    co_return dataOf(reply);
}

QCoro::Task<Json> ClientMutationExecutor::sendClientMutation(ClientMutationRequest request)
{
    const QString action = request.row.action;
    const bool persisted = request.record && ClientMutationRoutes::usesPersistedAuthority(action);
    Json body = Json::object();
    body["v"] = 2;
    body["a"] = action.toStdString();
    body["p"] = request.params;
    if (QueryOperations::isRoutingRulesOp(action))
        body["geo_caps"] = m_deps.siteCapabilities ? m_deps.siteCapabilities() : Json::object();
    if (persisted && !request.record->authoritySessionToken.isEmpty()
        && request.record->authoritySessionToken != QLatin1String("legacy-unknown"))
        body["s"] = request.record->authoritySessionToken.toStdString();
    else if (request.sessionToken)
        body["s"] = request.sessionToken->toStdString();
    else
        body["s"] = nullptr;
    body["t"] = Clock::instance().wallNowMs() / 1000;
    if (request.record)
        body["o"] = Json { { "id", request.record->operationId.toStdString() }, { "created_at", request.record->operationCreatedAt } };

    const bool retry = request.row.effect == ClientMutationEffect::check && action != QLatin1String("session.refresh");
    EncryptedHttp::Options options;
    options.allowKeyRefreshRetry = retry;
    options.keyId = persisted ? request.record->authorityKeyId : request.authority.keyId;
    options.authorityKey = persisted ? request.record->authorityKey : request.authority.key;
    options.expectedDeviceId = request.record ? request.record->deviceId : request.device;
    if (request.record)
        options.extraHeaders = { { QStringLiteral("idempotency-key"), request.record->operationId },
            { QStringLiteral("x-client-operation-created-at"), QString::number(request.record->operationCreatedAt) } };
    ProviderCoreAccess* core = m_deps.core;
    options.onReplyText2 = [core, action](const QString& text) { ProviderApiSelection::checkSuccess(*core, action, text); };
    co_return co_await m_deps.http->postEncrypted(
        body, retry, request.row.routePath(), request.sessionGeneration, request.tenant, std::move(options));
}
