#pragma once

// The materialized rules of one subscription, and what the service's operations hand back.

#include "app/routing/rule_sets/rule_materializer.h"
#include "app/routing/rule_sets/rule_subscription.h"
#include "app/runtime/future.h"

#include <QSet>

#include <optional>

struct RuleSubscriptionEntries {
    RuleSubscription subscription;
    AirportRuleSnapshot snapshot; // the six lists hold the parsed rule values
    QSet<QString> appliedOperationIds; // queued changes already folded into snapshot
};

// What a caller waiting for a queued operation receives: none when it did not complete
// (it stays queued, or the account or airport changed).
struct RuleOperationOutcome {
    std::optional<RuleSubscription> subscription;
};

// A local edit: in force at once, in the cloud once the service took it.
struct LocalRuleEditResult {
    Future<RuleOperationOutcome> sync;
    RuleMaterializeDiagnostics diagnostics;
    int queuedForCloud = 0;
    // The add and update entries the local application took.
    int applied = 0;
};

// A rule file imported as a new group.
struct RuleFileImportResult {
    Future<RuleOperationOutcome> sync;
    int enabled = 0; // locally usable entries
    int localOnly = 0; // of those, the ones that stay on this machine
};

// One enabled subscription as the core configuration builder takes it.
struct RuleSubscriptionRouting {
    RuleSubscriptionAction action = RuleSubscriptionAction::direct;
    QString subscriptionId;
    AirportRuleSnapshot rules;
};
