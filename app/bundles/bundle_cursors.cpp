#include "app/bundles/bundle_cursors.h"

QStringList cleanKinds(const QStringList& kinds)
{
    QStringList out;
    for (const QString& kind : kinds) {
        const QString trimmed = kind.trimmed();
        if (!trimmed.isEmpty() && !out.contains(trimmed))
            out.append(trimmed);
    }
    return out;
}

BundleCursors requestedCursors(const QStringList& kinds, BundleCursors& sinceSequence, qint64 sinceSeq)
{
    const QStringList clean = cleanKinds(kinds);
    if (sinceSequence.isEmpty() && clean.size() == 1 && sinceSeq > 0)
        sinceSequence.insert(clean.first(), sinceSeq);
    BundleCursors requested;
    for (const QString& kind : clean) {
        const qint64 cursor = std::max<qint64>(0, sinceSequence.value(kind, 0));
        requested.insert(kind, cursor);
        if (!sinceSequence.contains(kind))
            sinceSequence.insert(kind, cursor);
    }
    return requested;
}

qint64 minimumCursor(const BundleCursors& cursors, const QStringList& kinds)
{
    const QStringList clean = cleanKinds(kinds);
    if (clean.isEmpty())
        return 0;
    qint64 least = std::numeric_limits<qint64>::max();
    for (const QString& kind : clean)
        least = std::min(least, cursors.value(kind, 0));
    return least;
}

AdvancedCursors advanceCursors(const BundleFetchReply& reply, const QStringList& kinds, const BundleCursors& requested,
    const BundleCursors& held, const BundleCursors& sinceSequence, qint64 sinceSeq)
{
    BundleCursors next = requested;
    for (auto it = reply.nextSinceSequence.cbegin(); it != reply.nextSinceSequence.cend(); ++it)
        if (requested.contains(it.key()) && it.value() >= 0)
            next[it.key()] = std::max(next.value(it.key()), it.value());
    for (const Json& envelope : reply.envelopes) {
        const std::optional<QString> kind = BundleEnvelope::kind(envelope);
        const std::optional<qint64> sequence = BundleEnvelope::sequence(envelope);
        if (kind && requested.contains(*kind) && sequence)
            next[*kind] = std::max(next.value(*kind), *sequence);
    }
    if (requested.size() == 1 && reply.nextSinceSeq >= 0)
        next[requested.firstKey()] = std::max(next.value(requested.firstKey()), reply.nextSinceSeq);
    for (auto it = held.cbegin(); it != held.cend(); ++it)
        if (requested.contains(it.key()))
            next[it.key()] = std::max(it.value(), requested.value(it.key()));
    AdvancedCursors out { sinceSequence, sinceSeq };
    for (auto it = next.cbegin(); it != next.cend(); ++it)
        out.sinceSequence[it.key()] = it.value();
    if (requested.isEmpty()) {
        if (reply.nextSinceSeq >= out.sinceSeq)
            out.sinceSeq = reply.nextSinceSeq;
    } else {
        out.sinceSeq = minimumCursor(next, kinds);
    }
    return out;
}
