#pragma once

// One rule group as the service reports it and the client caches it: a group fed from a URL,
// a group the user edits entry by entry, or one of the operator's default groups. A value:
// changes are made on copies.

#include "app/routing/rule_sets/rule_subscription_enums.h"
#include "app/runtime/json.h"

#include <QList>
#include <QString>

#include <optional>

struct RuleActionBreakdown {
    int direct = 0;
    int proxy = 0;
    int block = 0;
    int unspecified = 0;

    int total() const { return direct + proxy + block + unspecified; }
    // Each count a number truncated, absent 0; a count of another type throws RuleFormatError.
    static RuleActionBreakdown fromJson(const Json* value);
    Json toJson() const;
    bool operator==(const RuleActionBreakdown&) const = default;
};

// Why a group's rules were not usable this time; the rule pages word it.
enum class RuleLocalStatus {
    contentFailed, // checking, downloading or parsing the content failed; not applied this time
    keptLastGood, // the update failed; the connection keeps the last usable version
    editableContentFailed, // checking or parsing the content failed; not applied this time
};

struct RuleSubscription {
    QString id;
    QString url;
    QString name;
    RuleSubscriptionAction defaultAction = RuleSubscriptionAction::direct;
    bool enabled = true;
    int entryCount = 0;
    int undeliverableEntries = 0;
    int sizeBytes = 0;
    QString sha256; // lower-case
    QString twrbUrl;
    qint64 updatedAt = 0; // seconds
    std::optional<QString> lastError;
    std::optional<qint64> nextRefreshAt;
    bool truncated = false;
    int priority = 0;
    RuleSubscriptionFormat format = RuleSubscriptionFormat::unknown;
    RuleActionBreakdown actionBreakdown;
    RuleSubscriptionSource source = RuleSubscriptionSource::upstream;
    std::optional<qint64> forkedAt;
    std::optional<QString> forkedFromSha;
    std::optional<QString> defaultGroupId;
    std::optional<QString> category; // lower-case
    std::optional<QString> description;
    std::optional<bool> editable;
    std::optional<bool> deletable;
    std::optional<bool> copyable;
    std::optional<bool> toggleable;
    std::optional<bool> quotaExempt;

    // In memory only: a note when the group's rules were not usable this time, and the local
    // entries of a group imported from a file.
    std::optional<RuleLocalStatus> localStatus;
    std::optional<int> localEntryCount;
    std::optional<int> localSizeBytes;

    // Throws RuleFormatError when a field holds a value of the wrong JSON type.
    static RuleSubscription fromJson(const Json& object);
    // Keys in the record's order, "id" first; the in-memory fields are never written.
    Json toJson() const;

    // What the rule pages offer: an unknown source never, the service's flag when given,
    // else by source.
    bool canDelete() const;
    bool canCopy() const;
    bool canEdit() const;
    // "entry_count" less the entries the service does not deliver, within 0 .. "entry_count".
    int effectiveEntryCount() const;

    // Whether the group blocks: a reject default action or a block entry counted.
    bool blocks() const { return defaultAction == RuleSubscriptionAction::reject || actionBreakdown.block > 0; }

    bool operator==(const RuleSubscription&) const = default;
};

using RuleSubscriptionList = QList<RuleSubscription>;

// A JSON list of subscription objects; not a list gives an empty list. Throws RuleFormatError.
RuleSubscriptionList ruleSubscriptionsFromJson(const Json* value);
Json ruleSubscriptionsToJson(const RuleSubscriptionList& list);

// The record that replaces the cached one after the service answered an operation on it.
struct MergeOverrides {
    std::optional<RuleSubscriptionAction> action;
    std::optional<bool> enabled;
    std::optional<int> priority;
};
RuleSubscription mergeReply(const RuleSubscription& cached, const RuleSubscription& reply, const MergeOverrides& overrides,
    RuleSubscriptionSource source, const std::optional<QString>& fallbackId = std::nullopt);

struct UpsertKeep {
    bool action = false;
    bool enabled = false;
    bool priority = false;
    bool source = false;
};
// The record to store for id: the reply alone when id is not cached, else merged over the
// cached one keeping what keep names. The caller puts it into the list.
RuleSubscription upsertSubscriptionReply(const RuleSubscriptionList& list, const QString& id, const RuleSubscription& reply,
    std::optional<bool> enabledOverride, std::optional<RuleSubscriptionSource> sourceOverride, const UpsertKeep& keep);

// The first subscription whose id equals id.
const RuleSubscription* findSubscription(const RuleSubscriptionList& list, const QString& id);

// Lenient readers of the service's variant keys and texts.
std::optional<bool> readFlexibleBool(const Json& object, const char* key, const char* alternate);
std::optional<QString> optionalTrimmedText(const Json* value);
std::optional<QString> lastErrorText(const Json* value);
