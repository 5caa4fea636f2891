#pragma once

// The enumerations of the rule-set records, with their wire texts and their lenient readers.
// Only RuleEntryAction's reader fails on an unknown text; the others fall back as stated.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

// The default action of a group, for entries that carry none. Wire texts "DIRECT", "PROXY", "REJECT".
enum class RuleSubscriptionAction { direct, proxy, reject };
QString wireText(RuleSubscriptionAction action);
// Trimmed and upper-cased; "BLOCK" also gives reject; anything else (empty too) gives direct.
RuleSubscriptionAction parseRuleSubscriptionAction(const std::optional<QString>& text);

// Where a group comes from: a URL, the user's own entries, the operator's defaults.
enum class RuleSubscriptionSource { upstream, userManaged, airportDefault, unknown };
QString wireText(RuleSubscriptionSource source);
// Absent or empty gives upstream; the variants the service writes are taken; anything else unknown.
RuleSubscriptionSource parseRuleSubscriptionSource(const std::optional<QString>& text);

enum class RuleSubscriptionFormat {
    clashFull,
    clashProvider,
    surge,
    quantumult,
    shadowrocket,
    v2rayPlaintext,
    autoproxy,
    domainList,
    unknown,
};
QString wireText(RuleSubscriptionFormat format);
RuleSubscriptionFormat parseRuleSubscriptionFormat(const std::optional<QString>& text);

// The action of one entry; the index (0, 1, 2) is its order. Wire texts "direct", "proxy", "block".
enum class RuleEntryAction { direct = 0, proxy = 1, block = 2 };
QString wireText(RuleEntryAction action);
// "direct", "proxy", "block" or "reject" in any case, blanks around allowed; anything else
// (a missing value too) throws RuleFormatError "Unknown rule entry action: " + the value.
RuleEntryAction parseRuleEntryAction(const Json* value);

// A locally imported group that is not on the service yet.
enum class LocalRuleDraftSyncState { syncing, cloudUnsupported };
// "LocalRuleDraftSyncState.syncing" / "LocalRuleDraftSyncState.cloudUnsupported".
QString stateName(LocalRuleDraftSyncState state);
