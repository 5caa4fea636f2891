#pragma once

// A rule file imported as a new group that the service has not created yet, kept under
// "rule_sub_create_pending_v1__" + airport id. Its local id stands for the group until then.

#include "app/routing/rule_sets/rule_entry.h"
#include "app/routing/rule_sets/rule_subscription.h"

struct PendingRuleCreation {
    QString operationId;
    QString localId; // "local-file-" + the first 24 digits of the operation id
    QString name;
    RuleSubscriptionAction defaultAction = RuleSubscriptionAction::direct;
    RuleEntryList entries; // what goes to the service
    RuleEntryList localEntries; // everything the client keeps and applies itself
    qint64 createdAt = 0; // milliseconds

    // Throws RuleFormatError for a field of the wrong type or an unknown entry action. An
    // empty "local_entries" reads as the entries.
    static PendingRuleCreation fromJson(const Json& object);
    Json toJson() const;

    // A non-empty operation id, a "local-file-" local id, a name and at least one entry.
    bool isValid() const;

    // The SHA-256 of {"airport_id", "name", "created_at" (microseconds), "entries"} in compact JSON.
    static QString makeOperationId(const QString& airportId, const QString& name, qint64 createdAtUs, const RuleEntryList& entries);
    static QString localIdFor(const QString& operationId) { return QStringLiteral("local-file-") + operationId.left(24); }
};

using PendingRuleCreationList = QList<PendingRuleCreation>;

PendingRuleCreationList pendingCreationsFromJson(const Json& value);
Json pendingCreationsToJson(const PendingRuleCreationList& list);

// The subscription listed for an imported group until the service has created it.
RuleSubscription placeholderForDraft(const PendingRuleCreation& creation);
