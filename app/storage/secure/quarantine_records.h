#pragma once

// The quarantine record: a JSON object, stored as plain text under the record key of a
// name, that keeps a stored value aside before it is overwritten or removed, so a later
// run with the right key, or an owner that merges old data, can still get it back.
// Times are whole seconds since the epoch.

#include "app/runtime/json.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace QuarantineRecords {

// A quarantined raw of this age or older has expired.
inline constexpr qint64 kMaxAgeSeconds = 2592000; // 30 days
// History names keep at most this many earlier raws ("more"), the plan-order fences all.
inline constexpr int kHistoryLimit = 3;
// ... and at most one once the record's raws hold more characters than this.
inline constexpr qint64 kHistoryCharacterLimit = 196608;
// The fences' record counts as large beyond these.
inline constexpr int kLargeCopies = 16;
inline constexpr qint64 kLargeCharacters = 1048576;

// "identity_quarantine_v1_" + name for identity slots, "storage_unreadable_v1_" + name else.
QString recordKey(const QString& name);

// What a new record says about the store at the time.
struct StoreFacts {
    qint64 now = 0;
    QString modeText;
    QString hostClass;
};

// The record to write for raw (a stored value of any type), merged into existing when
// merge allows and the rules of the name do.
Json build(const std::optional<Json>& existing, const QString& name, const Json& raw, const QString& reason, const QStringList& triedIds,
    bool merge, const StoreFacts& facts);

struct QuarantinedRaw {
    QString raw;
    QString sha;
    QStringList tried;
    bool primary = false;
    std::optional<qint64> quarantinedAt;
};

// The record's own "raw" first (primary), then every "more" object with a text "raw".
QList<QuarantinedRaw> parseRaws(const Json& record);
// No "reset_at" and at least one quarantined raw.
bool isOpen(const Json& record);
bool hasExpired(qint64 quarantinedAt, qint64 now);

// The text a raw is kept as: a text itself, any other value as its compact JSON text.
QString rawText(const Json& raw);
// "string", or "int", "double", "bool", "list", "map", "null".
QString rawType(const Json& raw);
// "ENCv3", "ENCv2", "ENCv1", "other" or "non_string".
QString rawFormat(const Json& raw);
// Lower-case hex SHA-256 of the text's UTF-8 bytes.
QString sha256Hex(const QString& text);

// A stored record: the JSON object of a text value, else none.
std::optional<Json> decode(const std::optional<Json>& stored);

// "copies" when the record keeps more than 16 earlier raws, "bytes" when all its raws hold
// more than 1,048,576 characters, else none.
std::optional<QString> largeClass(const Json& record);

} // namespace QuarantineRecords
