#include "app/egress/journal/egress_journal_paths.h"

#include <QDir>

namespace EgressJournalPaths {

QString directory(const QString& appDataDir)
{
    if (appDataDir.isEmpty())
        return {};
    return QDir(appDataDir).filePath(QStringLiteral("zyn-rt/transactional-egress"));
}

QString intentFile(const QString& appDataDir)
{
    const QString dir = directory(appDataDir);
    return dir.isEmpty() ? QString() : QDir(dir).filePath(intentFileName());
}

QString selectedNodeFile(const QString& appDataDir)
{
    const QString dir = directory(appDataDir);
    return dir.isEmpty() ? QString() : QDir(dir).filePath(selectedNodeFileName());
}

} // namespace EgressJournalPaths
