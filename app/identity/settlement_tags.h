#pragma once

// The keyed tags with which services whose values are lists of independent items mark, item
// by item, that a quarantined item was accounted for and by which key, and the readers of
// the three settlement fields of a quarantine record:
//   "settled":      {item tag: positive count}
//   "settled_by":   {item tag: settler tag}, or one settler tag for every item ("*": none)
//   "settled_lost": a positive count of items whose settler is unknown.
// Only an installation holding the key can compute a tag. Every tag is the first 16 bytes of
// HMAC-SHA256 under a key's diagnostic tag key, in lower-case hex.
//
// Reentrant.

#include "app/runtime/json.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <optional>

namespace SettlementTags {

inline constexpr int kTagBytes = 16;

// HMAC over "settled_by", 0x00, name.
QString settlerTag(const QByteArray& diagTagKey, const QString& name);
// HMAC over "settled", 0x00, name, 0x00, itemId.
QString itemTag(const QByteArray& diagTagKey, const QString& name, const QString& itemId);

// One (settler tag, diagnostic tag key) per known master key, in the order given; when two
// keys give the same tag the first stays.
QList<QPair<QString, QByteArray>> settlerKeysByTag(const QList<QByteArray>& knownMasterKeys, const QString& name);

// The entries with a text key and an integer value above 0; an empty map for anything else.
QMap<QString, qint64> parseSettled(const Json& settled);
// An object gives its text-to-text entries; a text other than "*" is every item tag's
// settler; anything else (and "*") gives an empty map.
QMap<QString, QString> parseSettledBy(const Json& settledBy, const QList<QString>& itemTags);
// The item tags of one identifier under every diagnostic tag key, in the same order.
QStringList itemTagsFor(const QString& name, const QList<QByteArray>& diagTagKeys, const QString& itemId);

// Whether the record still holds raw: a primary raw value matches the record's "raw"; any
// other matches an object of the "more" list with that "raw". False without a record.
bool recordHoldsRaw(const std::optional<Json>& record, const QString& raw, bool primary);

} // namespace SettlementTags
