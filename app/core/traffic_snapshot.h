#pragma once

// One reading of the local traffic daemon: its time stamp (whole seconds since the epoch)
// and the cumulative bytes of every outbound tag, in the order the document lists them.

#include "app/runtime/json.h"

#include <QList>
#include <QString>

#include <utility>

struct TagTrafficCounters {
    qint64 uploadBytes = 0;
    qint64 downloadBytes = 0;

    bool operator==(const TagTrafficCounters&) const = default;
};

struct TrafficSnapshot {
    qint64 snapshotAtUnix = 0;
    QList<std::pair<QString, TagTrafficCounters>> perTag;

    bool operator==(const TrafficSnapshot&) const = default;

    const TagTrafficCounters* counters(const QString& tag) const;

    // Throws CoreFormatError for a document that is not an object or has a value of the
    // wrong type, and the JSON decoder's error for text that is not JSON.
    static TrafficSnapshot parse(const QByteArray& text);
};
