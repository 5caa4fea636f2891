/*
 * Turns the JSON replies of the account, plan and capability operations into the values callers
 * use. The account calls go through the TarnV2Api facade and convert its EncryptedHttpException to
 * ApiException; the plan, capability and entitlement calls go through query() and let the client's
 * errors pass unchanged. The calls share only m_deps, and the object must outlive a running call,
 * since several coroutines read m_deps again after they resume.
 */
#include "app/plans/tarn_v2_core_api.h"

#include "app/api/api_errors.h"
#include "app/api/api_exception.h"
#include "app/api/session_cache_access.h"
#include "app/api/session_cache_stale.h"
#include "app/log/secure_logger.h"
#include "app/plans/normalize_plan_item.h"
#include "app/runtime/app_error.h"
#include "app/runtime/json_readers.h"
#include "app/storage/session_cache.h"
#include "app/transport/encrypted_http_errors.h"

TarnV2CoreApi TarnV2CoreApi::production()
{
    Dependencies deps;
    deps.ownedApi = std::make_shared<TarnV2Api>();
    deps.query = &QueryClient::instance();
    deps.sessions = &SessionCacheAccess::production();
    deps.putCaps = [](const Json& caps, qint64 generation) { return SessionCache::instance().putCaps(caps, int(generation)); };
    deps.consolePrint = consolePrint;
    return TarnV2CoreApi(std::move(deps));
}

TarnV2CoreApi::TarnV2CoreApi(Dependencies deps)
    : m_deps(std::move(deps))
{
    // A given api wins over ownedApi. The raw pointer stays right when this object is copied or
    // moved, because the shared_ptr keeps the facade at one address.
    if (!m_deps.api)
        m_deps.api = m_deps.ownedApi.get();
}

QCoro::Task<AccountSubscription> TarnV2CoreApi::getSubscription()
{
    std::optional<EncryptedHttpException> refused;
    try {
        QCoro::Task<AccountSubscription> load = loadSubscription();
        AccountSubscription s = co_await std::move(load);
        co_return s;
    } catch (const EncryptedHttpException& e) {
        // Only this exception type is converted, once the handler has ended; others, such as a
        // stale session or a malformed field, reach the caller unchanged.
        refused = e;
    }
    throw ApiException::fromEncryptedHttp(*refused);
}

QCoro::Task<AccountSubscription> TarnV2CoreApi::loadSubscription()
{
    // The required record comes first: if it fails, the exception leaves here and "user.sub" is
    // not requested.
    const Future<Json> infoCall = m_deps.api->userInfoCached();
    const Json info = co_await infoCall;
    QCoro::Task<AccountSubscription::Metadata> metadataLoad = loadMetadata();
    const AccountSubscription::Metadata metadata = co_await std::move(metadataLoad);
    co_return AccountSubscription::fromInfo(info, metadata);
}

QCoro::Task<AccountSubscription::Metadata> TarnV2CoreApi::loadMetadata()
{
    QString failure;
    try {
        const Future<Json> subCall = m_deps.api->userSub(false);
        const Json reply = co_await subCall;
        co_return AccountSubscription::readMetadata(reply);
    } catch (...) {
        // A reply that readMetadata rejects lands here too, so optional data cannot fail the
        // subscription. The text is taken inside the handler because current_exception() is empty
        // once it ends.
        failure = describeException(std::current_exception());
    }
    if (m_deps.consolePrint)
        m_deps.consolePrint(QStringLiteral("[TarnV2CoreApi] Optional subscription metadata fetch failed: ") + failure);
    co_return AccountSubscription::Metadata {};
}

QCoro::Task<UserInfo> TarnV2CoreApi::userInfo()
{
    std::optional<EncryptedHttpException> refused;
    try {
        const Future<Json> infoCall = m_deps.api->userInfoCached();
        const Json info = co_await infoCall;
        co_return UserInfo::fromUser(info);
    } catch (const EncryptedHttpException& e) {
        refused = e;
    }
    throw ApiException::fromEncryptedHttp(*refused);
}

QCoro::Task<Json> TarnV2CoreApi::query(QString op, Json params)
{
    if (!m_deps.query)
        throw ApiStateError(QStringLiteral("no query client"));
    QCoro::Task<Json> call = m_deps.query->query(std::move(op), std::move(params));
    Json reply = co_await std::move(call);
    co_return reply;
}

QCoro::Task<Json> TarnV2CoreApi::planList()
{
    QCoro::Task<Json> call = query(QStringLiteral("plan.list"), Json::object());
    const Json reply = co_await std::move(call);
    Json items = Json::array();
    const Json* list = jsonEntry(reply, "items");
    if (!list || !list->is_array())
        co_return items;
    for (const Json& item : *list) {
        // One malformed element fails the whole list; the items already normalised are dropped
        // with it.
        if (!item.is_object())
            throw ApiFormatError(QStringLiteral("plan.list item is not an object"));
        items.push_back(normalizePlanItem(item));
    }
    co_return items;
}

QCoro::Task<Json> TarnV2CoreApi::fetchSystemCapabilities()
{
    // Read before the request suspends: if 4 is read and the session moves to 5 meanwhile, putCaps
    // refuses 4 and the old session's map is neither stored nor returned.
    const qint64 generation = m_deps.sessions ? m_deps.sessions->generation() : 0;
    QCoro::Task<Json> call = query(QStringLiteral("system.caps"), Json::object());
    const Json reply = co_await std::move(call);
    const Json* caps = jsonEntry(reply, "caps");
    // A "caps" of another type also becomes an empty object, which is stored like a real one.
    Json map = caps && caps->is_object() ? *caps : Json::object();
    if (m_deps.putCaps && !m_deps.putCaps(map, generation))
        throw SessionCacheStale();
    co_return map;
}

QCoro::Task<Json> TarnV2CoreApi::watchEntitlement(qint64 afterGeneration, qint64 waitMs)
{
    // Both limits are inclusive: a wait of 0 or 15000 passes, 15001 throws.
    if (afterGeneration < 0 || waitMs < 0 || waitMs > 15000)
        throw ArgumentError(QStringLiteral("after_generation"), QStringLiteral("Invalid entitlement watch cursor or wait"));
    Json params = Json::object();
    params["after_generation"] = afterGeneration;
    params["wait_ms"] = waitMs;
    QCoro::Task<Json> call = query(QStringLiteral("user.entitlement.watch"), std::move(params));
    Json reply = co_await std::move(call);
    co_return reply;
}
