#pragma once

// What the service reports about a rule-set URL before a subscription is made of it: the
// format it recognised, how many entries it parsed and which actions they carry. The preview
// id names the parsed set on the service for the add that follows. A value.

#include "app/routing/rule_sets/rule_subscription.h"

#include <optional>

// Whether the add needs a default action: none of the entries lack one, all of them do, or some.
enum class PreviewActionMode { allHaveActions, allNeedDefault, mixed };

struct RuleSubscriptionPreview {
    QString previewId;
    RuleSubscriptionFormat format = RuleSubscriptionFormat::unknown;
    qint64 totalEntries = 0;
    RuleActionBreakdown actionBreakdown;
    qint64 sizeBytes = 0;
    bool truncated = false;
    std::optional<RuleSubscriptionAction> recommendedDefaultAction;

    // Lenient: absent or mistyped fields take their defaults. Throws RuleFormatError for a
    // reply that is not an object or a breakdown count of the wrong type.
    static RuleSubscriptionPreview fromJson(const Json& object);
    PreviewActionMode actionMode() const;
};
