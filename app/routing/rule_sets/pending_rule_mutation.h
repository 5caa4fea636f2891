#pragma once

// One queued change of one subscription's entries, kept under "rule_sub_pending_v1__" +
// airport id until the service has taken it.

#include "app/routing/rule_sets/rule_entry.h"

#include <QDateTime>
#include <QStringList>

struct PendingRuleMutation {
    QString operationId;
    QString subscriptionId;
    RuleEntryList add;
    QStringList remove; // hosts
    RuleEntryList update;
    qint64 createdAt = 0; // milliseconds since the epoch

    // Throws RuleFormatError for a field of the wrong type or an unknown entry action.
    static PendingRuleMutation fromJson(const Json& object);
    // All six keys, entries in their JSON form.
    Json toJson() const;

    // The first 24 hex digits of the SHA-256 of {"airport_id", "subscription_id",
    // "created_at" (microseconds), "add", "remove", "update"} in compact JSON.
    static QString makeOperationId(const QString& airportId, const QString& subscriptionId, qint64 createdAtUs, const RuleEntryList& add,
        const QStringList& remove, const RuleEntryList& update);
    // The follow-up of an imported group: the SHA-256 of "geosite-draft-upgrade-v1:" + the
    // creation's operation id, in full.
    static QString geositeUpgradeOperationId(const QString& creationOperationId);

    qsizetype itemCount() const { return add.size() + remove.size() + update.size(); }
};

using PendingRuleMutationList = QList<PendingRuleMutation>;

// Throws RuleFormatError; a value that is not a list reads as an empty queue.
PendingRuleMutationList pendingMutationsFromJson(const Json& value);
Json pendingMutationsToJson(const PendingRuleMutationList& list);
