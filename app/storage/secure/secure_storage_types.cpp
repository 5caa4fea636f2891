/*
 * Gives the text of a backup result and the latest settled time among an entry's tags.
 */
#include "app/storage/secure/secure_storage_types.h"

QString backupWriteText(BackupWrite value)
{
    switch (value) {
    case BackupWrite::written:
        return QStringLiteral("_BackupWrite.written");
    case BackupWrite::changed:
        return QStringLiteral("_BackupWrite.changed");
    case BackupWrite::failed:
        return QStringLiteral("_BackupWrite.failed");
    }
    // A value outside the three cases reads as failed.
    return QStringLiteral("_BackupWrite.failed");
}

std::optional<qint64> SettledState::settledTimeOf(const QString& entryId) const
{
    if (!tagsFor)
        return std::nullopt;
    std::optional<qint64> best;
    // Tags missing from settled are skipped; times 5 and 9 give 9.
    for (const QString& tag : tagsFor(entryId)) {
        const auto it = settled.constFind(tag);
        if (it != settled.constEnd() && (!best || *it > *best))
            best = *it;
    }
    return best;
}
