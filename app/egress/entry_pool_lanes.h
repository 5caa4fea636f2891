#pragma once

// The lanes extension of an entry pool document: a pool's entries divided into a dedicated
// and a public lane, each a type of lane the service defines, with the download rules that
// say which traffic belongs to a lane. The validator never throws: every problem is a code
// for the lane diagnostics. A rejected document leaves the snapshot without lanes; a pool's
// own rejection leaves the other pools' lanes intact.

#include "app/egress/entry_download_rule.h"
#include "app/egress/entry_pool_candidate.h"
#include "app/runtime/json.h"

#include <QList>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

enum class EntryLaneKind { dedicated, public_ };
enum class LaneRegexRejection { tooLong, notAnchored, outsideSubset };

struct EntryLaneType {
    QString id;
    EntryLaneKind kind = EntryLaneKind::dedicated;
    QString fallback;
};

struct EntryLaneSplit {
    QList<EntryCandidate> dedicated;
    QList<EntryCandidate> publicLane;
    std::optional<QString> code; // with a code both lists are empty

    static EntryLaneSplit rejected(const QString& code) { return EntryLaneSplit { {}, {}, code }; }
};

struct EntryLanesDocument {
    using MemberMap = std::vector<std::pair<QString, QString>>; // member key ("a|p") -> type id, in order

    QList<EntryLaneType> types;
    QString unlabelled;
    std::vector<std::pair<QString, MemberMap>> members; // pool id -> members, in document order
    QList<EntryDownloadRule> downloadRules;
    std::vector<std::pair<QString, QString>> poolRejections; // pool id -> code
    std::vector<std::pair<QString, Json>> undefinedLaneMembers; // pool id -> {"a", "p", "l"}

    const MemberMap* membersOf(const QString& poolId) const;
    std::optional<QString> rejectionOf(const QString& poolId) const;
    const EntryLaneType* type(const QString& id) const;
    // None when the pool has no lanes; else the split, or a split carrying a code.
    std::optional<EntryLaneSplit> splitPool(const QString& poolId, const QList<EntryCandidate>& addresses) const;
};

struct EntryLanesValidation {
    std::optional<EntryLanesDocument> document;
    std::optional<QString> code;
};

EntryLanesValidation validateEntryLanes(const Json& value);
std::optional<LaneRegexRejection> checkLaneRegex(const QString& pattern);
bool isLaneTypeId(const QString& text);
bool isLaneDomain(const QString& text);
