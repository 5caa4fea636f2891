#pragma once

// The reply of "user.list_rule_subscriptions": the user's groups, the operator's default
// groups (turned into ordinary records so lists and screens treat all groups alike) and the
// account's rule quota.

#include "app/routing/rule_sets/rule_subscription.h"

#include <QSet>

#include <optional>

struct RuleSubscriptionUsage {
    int totalEntryCount = 0;
    int quotaEntryCount = 500000;
    int quotaSubscriptions = 5;
    int enabledEntryCount = 0;
    int enabledSubscriptions = 0;

    // The three counts replaced, the two quotas kept.
    RuleSubscriptionUsage withCounts(int enabledEntries, int enabledSubs, int totalEntries) const;
    // The three counts recomputed from a list: total entries, enabled entries, enabled groups.
    RuleSubscriptionUsage recomputedFrom(const RuleSubscriptionList& list) const;
    bool operator==(const RuleSubscriptionUsage&) const = default;
};

struct RuleSubscriptionListReply {
    RuleSubscriptionList subscriptions;
    RuleSubscriptionList defaultGroups;
    int totalEntryCount = 0;
    int quotaEntryCount = 500000;
    int quotaSubscriptions = 5;
    std::optional<int> enabledEntryCount;
    std::optional<int> enabledSubscriptions;

    // Throws RuleFormatError when a count or a record holds a value of the wrong type.
    static RuleSubscriptionListReply fromJson(const Json& reply);
    // The figures of the reply; the enabled ones computed from the subscriptions when absent.
    RuleSubscriptionUsage usage() const;
};

// The compact description of a default group.
struct DefaultGroupMetadata {
    QString groupId;
    QString name;
    QString category; // lower-case; "unknown" when none
    int entryCount = 0;
    int sizeBytes = 0;
    bool enabled = true;
    std::optional<QString> description;

    static DefaultGroupMetadata fromJson(const Json& object);
};

// One element of "default_groups", compact or full, as an ordinary record.
RuleSubscription defaultGroupFromJson(const Json& object);
RuleSubscription subscriptionFromGroupMetadata(const DefaultGroupMetadata& metadata);
// "proxy" gives proxy, "block" or "reject" gives reject, anything else direct.
RuleSubscriptionAction actionForCategory(const QString& category);
RuleActionBreakdown breakdownForAction(RuleSubscriptionAction action, int count);

// The trimmed "default_group_id" of a group, or its id without a leading "default:".
QString defaultGroupIdOf(const RuleSubscription& group);
// The default-group ids of the groups that are switched off.
QSet<QString> disabledDefaultGroupIds(const RuleSubscriptionList& defaultGroups);
