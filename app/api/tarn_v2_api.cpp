/*
 * Turns typed calls into named operations on the query client and shapes the replies. Most methods
 * only fill a parameter object and await one query, while the rule-set methods go through
 * ruleQuery, which maps a band of service codes to one exception type. User info and subscription
 * requests are joined through a slot each, tagged with the session generation they were started
 * for. Both fetches compare the generation again after the reply and fail with SessionCacheStale
 * if the session has changed, so a late reply is not handed to the next session.
 */
#include "app/api/tarn_v2_api.h"

#include "app/api/api_errors.h"
#include "app/api/api_exception.h"
#include "app/api/client_observations.h"
#include "app/api/mark_session_validated.h"
#include "app/api/normalize_order.h"
#include "app/api/rule_subscription_exception.h"
#include "app/api/session_cache_access.h"
#include "app/api/session_cache_stale.h"
#include "app/runtime/spawn.h"
#include "app/transport/encrypted_http_errors.h"
#include "app/transport/trace_id.h"

// The request that later callers may join. It is usable only while call is set and generation
// equals the current one; a slot left from an earlier session is simply overwritten.
struct TarnV2Api::Slot {
    std::optional<Future<Json>> call;
    qint64 generation = 0;
    // Set when the running request was started by a forced refresh, which lets another forced
    // refresh join it instead of queueing behind it.
    bool forced = false;

    // Empties the slot when call ends, if the slot still holds it.
    void release(const Future<Json>& call, std::shared_ptr<bool> alive);
};

// The callback may run after the facade, and the slot with it, is gone. The shared alive flag is
// therefore tested before any member is touched; the destructor sets it to false. The sameAs test
// keeps an older request that ends late from clearing a newer one that took its place.
void TarnV2Api::Slot::release(const Future<Json>& ended, std::shared_ptr<bool> alive)
{
    ended.onReady([this, ended, alive] {
        if (*alive && call && call->sameAs(ended))
            call.reset();
    });
}

TarnV2Api& TarnV2Api::instance()
{
    static TarnV2Api api;
    return api;
}

TarnV2Api::TarnV2Api()
    : TarnV2Api([] {
        Dependencies deps;
        deps.query = &QueryClient::instance();
        deps.sessions = &SessionCacheAccess::production();
        deps.markSessionValidated = &markSessionValidated;
        deps.recheckEntryPool = [] {};
        return deps;
    }())
{
}

TarnV2Api::TarnV2Api(Dependencies deps)
    : m_deps(std::move(deps))
    , m_userInfo(std::make_unique<Slot>())
    , m_userSub(std::make_unique<Slot>())
{
}

TarnV2Api::~TarnV2Api()
{
    *m_alive = false;
}

QCoro::Task<Json> TarnV2Api::fetchUserInfo(qint64 generation)
{
    const Json data = co_await m_deps.query->query(QStringLiteral("user.info"));
    if (m_deps.sessions->generation() != generation)
        throw SessionCacheStale();
    // A reply without "u" is itself taken as the user object; a "u" of another type is an error
    // rather than a reason to fall back.
    Json user = data;
    if (data.contains("u")) {
        if (!data["u"].is_object())
            throw ApiFormatError(QStringLiteral("user.info \"u\" is not an object"));
        user = data["u"];
    }
    // An empty object still goes back to the caller, but it is not stored and does not mark the
    // session validated.
    if (!user.empty()) {
        m_deps.sessions->putUserInfo(user, generation);
        if (m_deps.markSessionValidated)
            m_deps.markSessionValidated(generation);
    }
    co_return user;
}

Future<Json> TarnV2Api::userInfoCached()
{
    const qint64 generation = m_deps.sessions->generation();
    if (m_userInfo->call && m_userInfo->generation == generation)
        return *m_userInfo->call;
    const Future<Json> call = toFuture(fetchUserInfo(generation));
    m_userInfo->call = call;
    m_userInfo->generation = generation;
    // Registered after call is stored, since release clears the slot only if it holds that same
    // future.
    m_userInfo->release(call, m_alive);
    return call;
}

Future<Json> TarnV2Api::userSub(bool forceRefresh)
{
    const qint64 generation = m_deps.sessions->generation();
    if (m_userSub->call && m_userSub->generation == generation) {
        // An unforced request may have been sent before the change the caller wants to see, so a
        // forced refresh waits for it and then asks again. A running forced request is shared by
        // both kinds of caller.
        if (forceRefresh && !m_userSub->forced)
            return toFuture(refetchAfter(*m_userSub->call, generation));
        return *m_userSub->call;
    }
    const Future<Json> call = toFuture(fetchUserSub(generation));
    m_userSub->call = call;
    m_userSub->generation = generation;
    m_userSub->forced = forceRefresh;
    m_userSub->release(call, m_alive);
    return call;
}

QCoro::Task<Json> TarnV2Api::fetchUserSub(qint64 generation)
{
    const Json data = co_await m_deps.query->query(QStringLiteral("user.sub"));
    if (m_deps.sessions->generation() != generation)
        throw SessionCacheStale();
    if (m_deps.recheckEntryPool) {
        // The recheck is a side effect of the reply; a throw from it must not cost the caller the
        // data.
        try {
            m_deps.recheckEntryPool();
        } catch (...) {
        }
    }
    co_return data;
}

// Waits for the running request, then starts or joins a forced one. If two forced callers wait on
// the same request, the first to resume empties the slot and sends a new request, and the second
// finds that one marked forced and joins it.
QCoro::Task<Json> TarnV2Api::refetchAfter(Future<Json> running, qint64 generation)
{
    // Only the end of the request matters here; its result or error belongs to the callers that
    // joined it.
    try {
        co_await running;
    } catch (...) {
    }
    if (m_deps.sessions->generation() != generation)
        throw SessionCacheStale();
    // This coroutine may resume before the release callback has run. With the ended call still in
    // the slot, userSub(true) would see an unforced request and wait on it again.
    if (m_userSub->call && m_userSub->call->sameAs(running))
        m_userSub->call.reset();
    co_return co_await userSub(true);
}

QCoro::Task<Json> TarnV2Api::sendEvents(Json body)
{
    co_return co_await ClientObservations::sendEventsObservation(*m_deps.query, std::move(body), false);
}

QCoro::Task<Json> TarnV2Api::sendEvent(Json body)
{
    co_return co_await ClientObservations::sendEventsObservation(*m_deps.query, std::move(body), false);
}

QCoro::Task<Json> TarnV2Api::sendPreAuthEvent(Json body)
{
    // The final true is what sets this apart from sendEvent, which passes false for a signed-in
    // client.
    co_return co_await ClientObservations::sendEventsObservation(*m_deps.query, std::move(body), true);
}

QCoro::Task<Json> TarnV2Api::sendFlowEvents(Json batch)
{
    co_return co_await ClientObservations::telemetryIngestPayload(*m_deps.query, std::move(batch));
}

QCoro::Task<Json> TarnV2Api::sendCrashReport(Json report)
{
    co_return co_await ClientObservations::crashReportPayload(*m_deps.query, std::move(report));
}

QCoro::Task<void> TarnV2Api::reportEntryProbe(Json samples)
{
    Json params = Json::object();
    params["samples"] = samples;
    co_await m_deps.query->query(QStringLiteral("mirel.entry_probe_report"), params);
}

QCoro::Task<Json> TarnV2Api::heartbeat(Json params)
{
    co_return co_await m_deps.query->query(QStringLiteral("device.heartbeat"), std::move(params));
}

QCoro::Task<Json> TarnV2Api::registerDevice(Json params, OnMutationReply onMutationReply)
{
    co_return co_await m_deps.query->query(QStringLiteral("device.register"), std::move(params), std::move(onMutationReply));
}

QCoro::Task<Json> TarnV2Api::listDevices(Json params)
{
    co_return co_await m_deps.query->query(QStringLiteral("device.list"), std::move(params));
}

QCoro::Task<Json> TarnV2Api::inviteInfo()
{
    co_return co_await m_deps.query->query(QStringLiteral("invite.info"));
}

QCoro::Task<Json> TarnV2Api::login(Json params)
{
    co_return co_await m_deps.query->query(QStringLiteral("auth.login"), std::move(params));
}

QCoro::Task<Json> TarnV2Api::listOrders()
{
    const Json data = co_await m_deps.query->query(QStringLiteral("order.list"));
    Json orders = Json::array();
    const auto items = data.find("items");
    // A missing or non-array "items" gives an empty list, and entries that are not objects are
    // skipped, so the result can be shorter than the reply.
    if (items == data.end() || !items->is_array())
        co_return orders;
    for (const Json& item : *items)
        if (item.is_object())
            orders.push_back(normalizeOrder(item));
    co_return orders;
}

std::optional<qint64> TarnV2Api::ruleErrorCode(const std::exception_ptr& error)
{
    // Rethrowing is how the type behind an exception_ptr is found; an error of another type ends
    // in the last handler and has no code.
    try {
        std::rethrow_exception(error);
    } catch (const EncryptedHttpException& e) {
        return e.serviceCode();
    } catch (const ApiException& e) {
        return e.serviceCode();
    } catch (const RuleSubscriptionException& e) {
        return e.serviceCode();
    } catch (...) {
        return std::nullopt;
    }
}

QCoro::Task<Json> TarnV2Api::ruleQuery(QString op, Json params)
{
    std::exception_ptr failure;
    try {
        co_return co_await m_deps.query->query(op, std::move(params));
    } catch (...) {
        failure = std::current_exception();
    }
    const std::optional<qint64> code = ruleErrorCode(failure);
    // Both ends are included: 4201 and 4299 are mapped, while 4200, 4300 or an error without a
    // code is rethrown unchanged below.
    if (code && *code >= 4201 && *code <= 4299) {
        // The caught error's message when it has one, else its text form.
        QString text = describeException(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const AppError& e) {
            text = e.message();
        } catch (...) {
        }
        RuleSubscriptionException mapped(*code, text);
        // The mapped exception is a new object, so the trace id has to be carried over by hand.
        if (const std::optional<QString> trace = traceIdOf(failure))
            mapped.setTraceId(*trace);
        throw mapped;
    }
    std::rethrow_exception(failure);
}

namespace {

// Accepts both reply shapes: the nested "subscription" object when there is one, otherwise the
// whole reply.
Json subscriptionOf(const Json& data)
{
    const auto sub = data.find("subscription");
    return sub != data.end() && sub->is_object() ? *sub : data;
}

} // namespace

QCoro::Task<Json> TarnV2Api::updateRuleEntries(QString id, QString operationId, Json add, QStringList remove, Json update)
{
    Json params = Json::object();
    params["id"] = id.toStdString();
    params["accept_twrb_versions"] = Json::array({ 1, 2 });
    // A blank operation id is left out of the request, as are empty or non-array changes below.
    // The id and the accepted versions are sent in every case.
    const QString op = operationId.trimmed();
    if (!op.isEmpty())
        params["operation_id"] = op.toStdString();
    if (add.is_array() && !add.empty())
        params["add"] = add;
    if (!remove.isEmpty()) {
        Json list = Json::array();
        for (const QString& host : remove)
            list.push_back(host.toStdString());
        params["remove"] = list;
    }
    if (update.is_array() && !update.empty())
        params["update"] = update;
    co_return subscriptionOf(co_await ruleQuery(QStringLiteral("user.update_rule_entries"), params));
}

QCoro::Task<void> TarnV2Api::removeRuleSubscription(QString id)
{
    Json params = Json::object();
    params["id"] = id.toStdString();
    co_await ruleQuery(QStringLiteral("user.remove_rule_subscription"), params);
}

QCoro::Task<Json> TarnV2Api::createRuleSubscriptionFromEntries(QString operationId, QString name, QString defaultAction, Json entries)
{
    Json params = Json::object();
    params["operation_id"] = operationId.toStdString();
    params["name"] = name.toStdString();
    params["default_action"] = defaultAction.toStdString();
    // Unlike the optional lists of updateRuleEntries, "entries" is sent every time; a value that
    // is not an array becomes an empty one.
    params["entries"] = entries.is_array() ? entries : Json::array();
    params["accept_twrb_versions"] = Json::array({ 1, 2 });
    co_return subscriptionOf(co_await ruleQuery(QStringLiteral("user.create_rule_subscription_from_entries"), params));
}

QCoro::Task<Json> TarnV2Api::previewRuleEntries(Json entries)
{
    Json params = Json::object();
    params["entries"] = entries;
    co_return co_await ruleQuery(QStringLiteral("user.preview_rule_entries"), params);
}

QCoro::Task<Json> TarnV2Api::listRuleSubscriptions()
{
    Json params = Json::object();
    params["accept_twrb_versions"] = Json::array({ 1, 2 });
    co_return co_await ruleQuery(QStringLiteral("user.list_rule_subscriptions"), params);
}

bool TarnV2Api::cachedFlag(const QString& name) const
{
    return m_deps.sessions->capFlag(name);
}
