#pragma once

// A download rule of an entry pool's lanes: the traffic (a domain, matched exactly, as a
// suffix or by an anchored regex, on some ports) that goes through the public lane.

#include <QList>
#include <QString>

enum class EntryDownloadMatchKind { exact, suffix, regex };

struct EntryDownloadRule {
    QString domain;
    EntryDownloadMatchKind matchKind = EntryDownloadMatchKind::suffix;
    QList<int> ports; // ascending
};
