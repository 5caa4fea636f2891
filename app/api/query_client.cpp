#include "app/api/query_client.h"

#include "app/api/airport_service.h"
#include "app/api/api_config.h"
#include "app/api/api_errors.h"
#include "app/api/device_id_access.h"
#include "app/api/provider_api_selection.h"
#include "app/api/provider_core_access.h"
#include "app/api/query_operations.h"
#include "app/api/request_scope.h"
#include "app/log/trace_ids.h"
#include "app/runtime/clock.h"
#include "app/transport/encrypted_http.h"
#include "app/transport/encrypted_http_errors.h"
#include "app/transport/trace_id.h"

QueryClient& QueryClient::instance()
{
    static QueryClient client([] {
        Dependencies deps;
        deps.scope = &RequestScope::production();
        deps.providerApiSelection = []() -> std::optional<Json> {
            const auto& config = AirportService::instance().config();
            return config ? config->providerApiSelection : std::nullopt;
        };
        deps.providerV3Contract = []() -> std::optional<Json> {
            const auto& config = AirportService::instance().config();
            return config ? config->providerV3Contract : std::nullopt;
        };
        deps.devices = &DeviceIdAccess::production();
        deps.core = &ProviderCoreAccess::production();
        deps.http = &EncryptedHttp::instance();
        deps.mutations = &ClientMutationExecutor::instance();
        deps.readSessionToken = [] { return ApiConfig().readSessionToken(); };
        deps.loadAssetSnapshot = []() -> QCoro::Task<void> { co_return; };
        deps.siteCapabilities = [] { return Json::object(); };
        return deps;
    }());
    return client;
}

QueryClient::QueryClient(Dependencies deps)
    : m_deps(std::move(deps))
{
}

QCoro::Task<Json> QueryClient::query(QString op, Json params, OnMutationReply onMutationReply)
{
    const RequestScope& scope = *m_deps.scope;
    const QString tenantId = scope.airportId();
    const qint64 sessionGeneration = scope.sessionGeneration();
    const QString device = m_deps.devices->deviceId().value_or(QString());

    if (ClientMutationRoutes::isClientMutationOp(op)) {
        std::optional<Json> selection = m_deps.providerApiSelection();
        if (!selection)
            selection = co_await ProviderApiSelection::resolve(*m_deps.core, m_deps.providerV3Contract(), tenantId, device);
        co_return co_await m_deps.mutations->run(
            op, std::move(params), sessionGeneration, std::move(selection), std::move(onMutationReply));
    }

    const QueryRouteSelection route
        = QueryRouteSelection::select(m_deps.providerApiSelection(), op, tenantId, device, m_deps.transportMode);
    co_await m_deps.core->ensureResponseValidator();
    scope.ensure(tenantId, sessionGeneration);
    const std::optional<QString> session = co_await m_deps.readSessionToken();
    scope.ensure(tenantId, sessionGeneration);
    const bool rules = QueryOperations::isRoutingRulesOp(op);
    if (rules)
        co_await m_deps.loadAssetSnapshot();

    Json body = Json::object();
    body["v"] = 2;
    body["a"] = op.toStdString();
    body["p"] = params.is_object() ? params : Json::object();
    if (rules)
        body["geo_caps"] = m_deps.siteCapabilities();
    body["s"] = session ? Json(session->toStdString()) : Json();
    body["t"] = Clock::instance().wallNowMs() / 1000;

    ProviderCoreAccess* core = m_deps.core;
    const bool fallbackAllowed = route.fallbackAllowed;
    EncryptedHttp::Options options;
    options.traceId = labelledTraceId(op);
    options.decodeOffMainThread = QueryOperations::offMainThreadSet().contains(op);
    options.onRawReplySize = [op](qint64 rawBytes) { ProviderApiSelection::checkRawResponseSize(op, rawBytes); };
    options.onReplyText
        = [core, op, fallbackAllowed](const QString& text) { ProviderApiSelection::checkResponse(*core, op, fallbackAllowed, 200, text); };
    options.statusPredicate = [core, op, fallbackAllowed](int status, const QString& replyBody) {
        if (status == 200 || !fallbackAllowed)
            return false;
        try {
            return ProviderApiSelection::checkResponse(*core, op, fallbackAllowed, status, replyBody)
                == ProviderV3ResponseDecision::fallbackV2;
        } catch (...) {
            return false;
        }
    };

    Json reply;
    std::exception_ptr failure;
    std::optional<EncryptedHttpException> httpFailure;
    try {
        reply = co_await m_deps.http->postEncrypted(body, true, route.queryPath, sessionGeneration, tenantId, std::move(options));
    } catch (const EncryptedHttpException& e) {
        httpFailure = e;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (httpFailure && httpFailure->replyStatus() && httpFailure->replyBody()) {
        // The validator's reason replaces the bare HTTP status of a non-200 reply, under the
        // same trace identifier.
        try {
            ProviderApiSelection::checkResponse(*core, op, false, *httpFailure->replyStatus(), *httpFailure->replyBody());
        } catch (...) {
            attachTraceId(std::current_exception(), httpFailure->traceId());
            throw;
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    scope.ensure(tenantId, sessionGeneration);

    const auto d = reply.find("d");
    if (d == reply.end() || d->is_null())
        co_return Json::object();
    if (!d->is_object())
        throw ApiFormatError(QStringLiteral("reply data is not an object"));
    // Handed over, not copied: a page of the entry pool is up to 256 KiB of JSON.
    Json data = std::move(*d);
    co_return data;
}
