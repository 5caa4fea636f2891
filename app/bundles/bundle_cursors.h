#pragma once

// The cursor arithmetic of the fetch loop, as pure functions: which cursor each payload kind
// is fetched from, the smallest of them, and where the cursors stand after a cycle.

#include "app/bundles/bundle_records.h"

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

using BundleCursors = QMap<QString, qint64>;

// The trimmed, non-empty kinds, each once, in order.
QStringList cleanKinds(const QStringList& kinds);
// The cursor of each kind; sinceSequence gains the kinds it lacked (a single-kind client's
// global cursor becomes that kind's cursor).
BundleCursors requestedCursors(const QStringList& kinds, BundleCursors& sinceSequence, qint64 sinceSeq);
// The smallest cursor over the kinds, a missing kind counting as 0; 0 without kinds.
qint64 minimumCursor(const BundleCursors& cursors, const QStringList& kinds);

struct AdvancedCursors {
    BundleCursors sinceSequence;
    qint64 sinceSeq = 0;
};
// Where the cursors stand after a reply: raised to what the reply and its envelopes reached,
// a held kind kept at its held cursor.
AdvancedCursors advanceCursors(const BundleFetchReply& reply, const QStringList& kinds, const BundleCursors& requested,
    const BundleCursors& held, const BundleCursors& sinceSequence, qint64 sinceSeq);
