#pragma once

// The rule-set operations over the service API facade: each method sends its one query
// operation and reads the reply into the rule-set records. Refusals with codes 4201-4299
// arrive as the facade's RuleSubscriptionException.
//
// Threads: main thread.

#include "app/routing/rule_sets/rule_set_api.h"

class TarnV2Api;

class TarnRuleSetApi final : public RuleSetApi {
public:
    explicit TarnRuleSetApi(TarnV2Api& api);

    QCoro::Task<RuleSubscriptionListReply> listRuleSubscriptions() override;
    QCoro::Task<RuleSubscription> updateRuleEntries(
        QString id, QString operationId, RuleEntryList add, QStringList remove, RuleEntryList update) override;
    QCoro::Task<RuleSubscription> createRuleSubscriptionFromEntries(
        QString operationId, QString name, RuleSubscriptionAction defaultAction, RuleEntryList entries) override;
    QCoro::Task<void> removeRuleSubscription(QString id) override;
    QCoro::Task<Json> refreshRuleSubscriptions(QStringList ids) override;
    QCoro::Task<RuleSubscription> forkRuleSubscription(QString id) override;
    QCoro::Task<RuleSubscription> forkDefaultRuleGroup(QString groupId) override;
    QCoro::Task<Json> previewRuleEntries(QStringList hosts) override;
    QCoro::Task<RuleSubscriptionPreview> previewRuleSubscription(QString url) override;
    QCoro::Task<RuleSubscription> addRuleSubscription(
        QString url, RuleSubscriptionAction defaultAction, QString name, std::optional<QString> previewId) override;
    QCoro::Task<RuleSubscription> updateRuleSubscription(QString id, std::optional<bool> enabled, std::optional<int> priority) override;
    QCoro::Task<void> setDefaultRuleGroupEnabled(QString groupId, bool enabled) override;
    QCoro::Task<RuleEntryPage> listRuleEntries(
        QString id, std::optional<QString> cursor, std::optional<int> limit, std::optional<RuleEntryAction> action) override;

private:
    TarnV2Api& m_api;
};
