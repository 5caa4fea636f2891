#include "app/routing/routing_process_services.h"

#include "app/platform/json_preferences_store.h"
#include "app/routing/routing_errors.h"
#include "app/routing/rule_account_context.h"
#include "app/routing/rule_sets/rule_set_api.h"
#include "app/routing/rule_sets/rule_subscriptions.h"
#include "app/routing/rules/geo_capability.h"
#include "app/routing/rules/routing_rules.h"
#include "app/routing/rules/routing_rules_api.h"
#include "app/routing/rules/rule_blob_access.h"
#include "app/routing/rules/rule_blob_fetcher.h"

#include <QStandardPaths>

namespace {

const QString kBuiltInTenant = QStringLiteral("AIRPORT_3B71E9D04A62");

// No session services yet: the built-in tenant, nobody signed in.
class SignedOutAccount final : public RuleAccountContext {
public:
    QString currentAirportId() const override { return kBuiltInTenant; }
    qint64 sessionGeneration() const override { return 0; }
    std::optional<QString> sessionAccountId() const override { return std::nullopt; }
};

// Each call fails through its task, as a real request's refusal would.
template <typename T> QCoro::Task<T> noServiceClient()
{
    throw RuleStateError(QStringLiteral("Service API client unavailable"));
    co_return T {};
}

template <> QCoro::Task<void> noServiceClient<void>()
{
    throw RuleStateError(QStringLiteral("Service API client unavailable"));
    co_return;
}

// No service client yet: no token, so the pack is never asked for; any call is refused.
class NoRoutingRulesClient final : public RoutingRulesApi {
public:
    QCoro::Task<Json> queryRoutingRules(Json) override { return noServiceClient<Json>(); }
    QCoro::Task<std::optional<QString>> sessionToken() override { co_return std::optional<QString>(); }
};

class NoRuleSetClient final : public RuleSetApi {
public:
    QCoro::Task<RuleSubscriptionListReply> listRuleSubscriptions() override { return noServiceClient<RuleSubscriptionListReply>(); }
    QCoro::Task<RuleSubscription> updateRuleEntries(QString, QString, RuleEntryList, QStringList, RuleEntryList) override
    {
        return noServiceClient<RuleSubscription>();
    }
    QCoro::Task<RuleSubscription> createRuleSubscriptionFromEntries(QString, QString, RuleSubscriptionAction, RuleEntryList) override
    {
        return noServiceClient<RuleSubscription>();
    }
    QCoro::Task<void> removeRuleSubscription(QString) override { return noServiceClient<void>(); }
    QCoro::Task<Json> previewRuleEntries(QStringList) override { return noServiceClient<Json>(); }
    QCoro::Task<RuleSubscription> updateRuleSubscription(QString, std::optional<bool>, std::optional<int>) override
    {
        return noServiceClient<RuleSubscription>();
    }
    QCoro::Task<void> setDefaultRuleGroupEnabled(QString, bool) override { return noServiceClient<void>(); }
    QCoro::Task<RuleEntryPage> listRuleEntries(QString, std::optional<QString>, std::optional<int>, std::optional<RuleEntryAction>) override
    {
        return noServiceClient<RuleEntryPage>();
    }
};

// No trusted blob origin and no signed-in scope: every download is refused before a request.
class NoBlobOrigin final : public RuleBlobAccess {
public:
    QUrl blobUrl(const QStringList&) const override { throw RuleBlobError(QStringLiteral("V3 blob origin unavailable")); }
    QCoro::Task<RuleBlobScope> captureScope(QString airportId) override
    {
        RuleBlobScope scope;
        scope.airportId = airportId;
        co_return scope;
    }
    void checkScope(const RuleBlobScope&) const override { throw RuleBlobError(QStringLiteral("V3 blob request scope superseded")); }
};

QString supportDirectory()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (dir.isEmpty())
        throw RuleStateError(QStringLiteral("Application support directory unavailable"));
    return dir;
}

// The rule sets want the pack refreshed after a default-group switch; its result is not theirs.
QCoro::Task<void> refreshPack(RoutingRules& rules)
{
    co_await rules.refresh(true);
}

} // namespace

struct RoutingProcessServices::Parts {
    SignedOutAccount account;
    NoRoutingRulesClient rulesClient;
    NoRuleSetClient ruleSetClient;
    NoBlobOrigin blobOrigin;
    RuleBlobFetcher fetcher { blobOrigin };
    RoutingRules rules { account, rulesClient, fetcher, GeoCapability::instance(), &supportDirectory };
    RuleSubscriptions subscriptions { RuleSubscriptions::Neighbours { account, ruleSetClient, JsonPreferencesStore::processSource(),
        fetcher, &supportDirectory, [this] { return toFuture(refreshPack(rules)); } } };
};

RoutingProcessServices::RoutingProcessServices()
    : m_parts(std::make_unique<Parts>())
{
    RoutingRules::setInstance(&m_parts->rules);
    RuleSubscriptions::setInstance(&m_parts->subscriptions);
}

RoutingProcessServices::~RoutingProcessServices()
{
    RoutingRules::setInstance(nullptr);
    RuleSubscriptions::setInstance(nullptr);
}

RoutingProcessServices& RoutingProcessServices::ensureInstalled()
{
    static RoutingProcessServices services;
    return services;
}

RoutingRules& RoutingProcessServices::rules() const
{
    return m_parts->rules;
}

RuleSubscriptions& RoutingProcessServices::subscriptions() const
{
    return m_parts->subscriptions;
}
