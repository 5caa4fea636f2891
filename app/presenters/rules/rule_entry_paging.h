#pragma once

// The list arithmetic of the entries page: a page merged into the rows shown so far, and the
// rows the search and the action filter leave.

#include "app/routing/rule_sets/rule_entry.h"

#include <optional>

// The shown entries, then the page's, keyed by rule identity: a later entry replaces an
// earlier one with the same key in place, new keys go to the end.
RuleEntryList mergeEntriesByKey(const RuleEntryList& shown, const RuleEntryList& page);
// Only the filter's action, then only hosts whose lower-cased text contains query (already
// trimmed and lower-cased; empty: all).
RuleEntryList filterEntries(const RuleEntryList& entries, std::optional<RuleEntryAction> action, const QString& query);
// The position of the entry with host's rule identity, or -1.
qsizetype indexOfKey(const RuleEntryList& entries, const QString& host);
