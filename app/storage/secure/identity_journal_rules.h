#pragma once

// The checks and the merge that secure storage applies to the identity journals it keeps
// (the pending key operation, the key bundle, the auth operations, the client mutation
// operations): which parts of a stored journal are valid, what a damaged journal is
// repaired to, and how operations of an older readable copy rejoin the live journal.
// The journals' writers use the same rules.
//
// Scope key: the compact JSON text of [tenant, device], for example ["t1","d1"].
// Pure functions; any thread.

#include "app/runtime/json.h"

#include <QPair>
#include <QString>

#include <optional>

// Why a journal is not valid as stored, and what is left of it.
struct IdentitySlotProblem {
    QString reason; // "malformed_root", "unknown_version" or "malformed_entry"
    std::optional<Json> repaired; // the valid part; none when nothing valid is left
    int dropped = 0;
};

struct IdentityJournalMerge {
    std::optional<Json> merged; // {"storage_version": 2, "entries": ...}, none when no entry is left
    int mergedCount = 0;
    int droppedOld = 0;
};

namespace IdentityJournalRules {

inline constexpr qint64 kMutationMergeMaxAgeSeconds = 604800; // 7 days

// None when the object is a valid journal of slot (the desktop QR login slot always is).
std::optional<IdentitySlotProblem> parseIdentityJournal(const QString& slot, const Json& value);

// (tenant, device) of a scope key that is the JSON text of exactly two non-empty texts.
std::optional<QPair<QString, QString>> parseJournalEntryKey(const QString& key);
QString scopeKey(const QString& tenant, const QString& device);

// Takes over the operations of older that current lacks and that were created at most
// maxAge seconds before now; the others count as dropped-old.
IdentityJournalMerge mergeIdentityOperationJournals(
    const std::optional<Json>& current, const std::optional<Json>& older, qint64 maxAgeSeconds, qint64 now);

// The auth operations journal is a JSON object of entries, each under the authJournalKey of
// its scope. Builds before 2026-12 stored it wrapped as {"storage_version": 2, "entries": ...};
// such a journal reads as its entries.
Json authJournalEntries(const std::optional<Json>& journal);
// What the journal stores for entries: the entries themselves, none when there are none.
std::optional<Json> authJournalValue(const Json& entries);
// The lower-case hex SHA-256 of the scope key: where the scope's auth journal entry lives.
QString authJournalKey(const QString& tenant, const QString& device);

// True when an entry of the auth operations journal is an "auth.logout" operation.
bool hasPendingLogout(const std::optional<Json>& authOperations);

} // namespace IdentityJournalRules
