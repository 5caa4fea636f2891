#pragma once

// Where the transactional egress journal lives: the private directory "zyn-rt/transactional-egress"
// under the application-data directory, holding the intent ledger and the selected-node record.

#include <QString>

namespace EgressJournalPaths {

inline QString intentFileName()
{
    return QStringLiteral("transactional-egress-intent-v1.json");
}
inline QString selectedNodeFileName()
{
    return QStringLiteral("transactional-egress-selected-node-v1.json");
}

// The journal directory under appDataDir; an empty appDataDir gives an empty path.
QString directory(const QString& appDataDir);
QString intentFile(const QString& appDataDir);
QString selectedNodeFile(const QString& appDataDir);

} // namespace EgressJournalPaths
