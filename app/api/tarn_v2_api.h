#pragma once

// The one place where the client names the service's query operations: one method per
// operation, each putting its arguments into the operation's parameter object, handing it to
// QueryClient::query and turning the reply into what its caller needs. Concurrent "user.info"
// and "user.sub" calls of one instance for one signed-in session share one request; rule-set
// service errors 4201-4299 come back as RuleSubscriptionException.
//
// Cheap to create; the process-wide instance serves most callers. Every instance shares the
// query client and the session cache; the join slots are per instance. Main thread.

#include "app/api/query_client.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class SessionCacheAccess;

class TarnV2Api {
public:
    using OnMutationReply = QueryClient::OnMutationReply;

    struct Dependencies {
        QueryClient* query = nullptr;
        SessionCacheAccess* sessions = nullptr;
        // markSessionValidated (session generation).
        std::function<void(qint64 generation)> markSessionValidated;
        // EntryPool.recheckForSubscription: not awaited, its failures ignored.
        std::function<void()> recheckEntryPool;
    };

    static TarnV2Api& instance();
    // A facade over the process's query client and session cache.
    TarnV2Api();
    explicit TarnV2Api(Dependencies deps);
    ~TarnV2Api();

    // "user.info": the reply's "u" object, else the whole data object, stored in the session
    // cache for the session that asked; SessionCacheStale when the session changed meanwhile.
    QCoro::Task<Json> fetchUserInfo(qint64 generation);
    // The running "user.info" of the current session, or a new one.
    Future<Json> userInfoCached();

    // UserSubCache.get: the running "user.sub" of the current session, or a new one; a forced
    // refresh always yields a reply to a request sent after it was asked for.
    Future<Json> userSub(bool forceRefresh = false);

    // Client observations of kind "events": a batch {"device_id", "events"}, one event, and
    // one event of a signed-out client. Each completes only when the service took it whole.
    QCoro::Task<Json> sendEvents(Json body);
    QCoro::Task<Json> sendEvent(Json body);
    QCoro::Task<Json> sendPreAuthEvent(Json body);
    QCoro::Task<Json> sendFlowEvents(Json batch);
    QCoro::Task<Json> sendCrashReport(Json report);
    // "mirel.entry_probe_report" is neither a read nor a client mutation: refused before sending.
    QCoro::Task<void> reportEntryProbe(Json samples);
    QCoro::Task<Json> heartbeat(Json params);
    QCoro::Task<Json> registerDevice(Json params, OnMutationReply onMutationReply);
    QCoro::Task<Json> listDevices(Json params);
    QCoro::Task<Json> inviteInfo();
    // "auth.login": its parameters are the login step's; the query client's V3 contract refuses
    // it before anything is sent ("client_v3_action_unsupported").
    QCoro::Task<Json> login(Json params);
    // "order.list": the "items" as normalised orders; an empty list without them.
    QCoro::Task<Json> listOrders();

    // Rule-set operations, through ruleQuery. The subscription results are the service's
    // subscription object ("subscription" of the reply, else the reply), as RuleSubscription
    // reads it; entries are {"host", "action"} objects.
    QCoro::Task<Json> updateRuleEntries(QString id, QString operationId, Json add, QStringList remove, Json update);
    QCoro::Task<void> removeRuleSubscription(QString id);
    QCoro::Task<Json> createRuleSubscriptionFromEntries(QString operationId, QString name, QString defaultAction, Json entries);
    QCoro::Task<Json> previewRuleEntries(Json entries);
    // The data object of "user.list_rule_subscriptions", as RuleSubscriptionList reads it.
    QCoro::Task<Json> listRuleSubscriptions();
    // Any rule-set operation; codes 4201-4299 become RuleSubscriptionException.
    QCoro::Task<Json> ruleQuery(QString op, Json params);

    // The session cache's capability flag (no request).
    bool cachedFlag(const QString& name) const;

    // The service code an error carries: that of an EncryptedHttpException, an ApiException or
    // a RuleSubscriptionException; none for any other error, whatever its text.
    static std::optional<qint64> ruleErrorCode(const std::exception_ptr& error);

private:
    struct Slot;
    QCoro::Task<Json> fetchUserSub(qint64 generation);
    QCoro::Task<Json> refetchAfter(Future<Json> running, qint64 generation);

    Dependencies m_deps;
    std::unique_ptr<Slot> m_userInfo;
    std::unique_ptr<Slot> m_userSub;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
