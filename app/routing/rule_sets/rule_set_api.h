#pragma once

// The service operations of the rule sets, as the API facade offers them. Each sends one
// query operation; a refusal with a code from 4201 to 4299 comes back as a
// RuleSubscriptionException, any other failure as the facade raised it.

#include "app/routing/rule_sets/rule_entry_page.h"
#include "app/routing/rule_sets/rule_subscription_list_reply.h"
#include "app/routing/rule_sets/rule_subscription_preview.h"

#include <qcoro/qcorotask.h>

#include <optional>

class RuleSetApi {
public:
    virtual ~RuleSetApi() = default;

    // "user.list_rule_subscriptions" {"accept_twrb_versions": [1, 2]}.
    virtual QCoro::Task<RuleSubscriptionListReply> listRuleSubscriptions() = 0;
    // "user.update_rule_entries"; the reply's "subscription" (or the reply itself).
    virtual QCoro::Task<RuleSubscription> updateRuleEntries(
        QString id, QString operationId, RuleEntryList add, QStringList remove, RuleEntryList update)
        = 0;
    // "user.create_rule_subscription_from_entries".
    virtual QCoro::Task<RuleSubscription> createRuleSubscriptionFromEntries(
        QString operationId, QString name, RuleSubscriptionAction defaultAction, RuleEntryList entries)
        = 0;
    // "user.remove_rule_subscription" {"id"}.
    virtual QCoro::Task<void> removeRuleSubscription(QString id) = 0;
    // "user.refresh_rule_subscriptions" {"ids", "accept_twrb_versions": [1, 2]}; the data object.
    virtual QCoro::Task<Json> refreshRuleSubscriptions(QStringList ids) = 0;
    // "user.fork_rule_subscription" {"id", "accept_twrb_versions": [1, 2]}.
    virtual QCoro::Task<RuleSubscription> forkRuleSubscription(QString id) = 0;
    // "user.fork_default_rule_group" {"group_id", "accept_twrb_versions": [1, 2]}.
    virtual QCoro::Task<RuleSubscription> forkDefaultRuleGroup(QString groupId) = 0;
    // "user.preview_rule_entries" {"entries": hosts}; the data object.
    virtual QCoro::Task<Json> previewRuleEntries(QStringList hosts) = 0;
    // "user.preview_rule_subscription" {"url", "accept_twrb_versions": [1, 2]}: the service
    // fetches and parses the URL and keeps the parsed set under the preview's id.
    virtual QCoro::Task<RuleSubscriptionPreview> previewRuleSubscription(QString url) = 0;
    // "user.add_rule_subscription" {"url", "default_action", "name", "accept_twrb_versions",
    // "preview_id" when one is given}; the reply is the new subscription.
    virtual QCoro::Task<RuleSubscription> addRuleSubscription(
        QString url, RuleSubscriptionAction defaultAction, QString name, std::optional<QString> previewId)
        = 0;
    // "user.update_rule_subscription" with "enabled" and "priority" when given.
    virtual QCoro::Task<RuleSubscription> updateRuleSubscription(QString id, std::optional<bool> enabled, std::optional<int> priority) = 0;
    // "user.set_default_rule_group_enabled" {"group_id", "enabled"}.
    virtual QCoro::Task<void> setDefaultRuleGroupEnabled(QString groupId, bool enabled) = 0;
    // "user.list_rule_entries" with "cursor", "limit" and "action" when given.
    virtual QCoro::Task<RuleEntryPage> listRuleEntries(
        QString id, std::optional<QString> cursor, std::optional<int> limit, std::optional<RuleEntryAction> action)
        = 0;
};
