#pragma once

// One page of a user-managed group's entries ("user.list_rule_entries"), and how the queued
// changes are laid over what the service sent so the user sees their own edits at once.

#include "app/routing/rule_sets/pending_rule_mutation.h"

#include <optional>

struct RuleEntryPage {
    RuleEntryList entries;
    int total = 0;
    std::optional<QString> nextCursor; // none: the last page

    // Throws RuleFormatError for a "next_cursor" that is neither text nor null
    // ("Unknown rule entry page next_cursor: " + the value) or a total that is no number.
    static RuleEntryPage fromJson(const Json& reply);
};

// The entries keyed by identity, each mutation's removals taken out and its updates and
// additions put in place; with includeNew false only keys already present are replaced.
RuleEntryList mergePendingIntoEntries(const RuleEntryList& entries, const PendingRuleMutationList& mutations, bool includeNew = true);
