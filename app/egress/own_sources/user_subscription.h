#pragma once

// One of the user's own subscriptions (a subscription URL or pasted share links) and the
// stored form of the list: a compact JSON array of objects with fixed key order. Times are
// local date-times kept as microseconds since the Unix epoch, written without a zone.
//
// Threads: plain data and pure functions; any thread.

#include "app/runtime/json.h"

#include <QList>
#include <QString>

#include <optional>

struct UserSubscription {
    QString id;
    QString url; // as entered, trimmed
    QString name; // empty when none was stored
    qint64 addedAtMicros = 0;
    std::optional<qint64> lastUpdatedAtMicros;
    qint64 nodeCount = 0;
    std::optional<QString> chainExitNodeKey;
    std::optional<QString> chainExitNodeName;

    bool hasChainExit() const { return chainExitNodeKey && !chainExitNodeKey->isEmpty(); }
    // addedAt in milliseconds since the epoch, truncated.
    qint64 addedAtMs() const { return addedAtMicros / 1000; }

    Json toJson() const;
    // The entry an element of the stored list describes, or the reason it is malformed. The
    // reason names keys and types only, never stored values.
    static std::optional<UserSubscription> fromJson(const Json& object, QString* error = nullptr);

    bool operator==(const UserSubscription&) const = default;
};

// "2025-03-01T14:05:09.123" in local time; six fraction digits when the microseconds below
// the millisecond are not zero.
QString formatLocalDateTimeMicros(qint64 microsSinceEpoch);
// An ISO-8601 date-time with or without zone designator (none means local time), as
// microseconds since the epoch; none when it does not parse or names no real time.
std::optional<qint64> parseIsoDateTimeMicros(const QString& text);

// The type of a decoded JSON value as the logs name it: "Map", "List", "String", "int",
// "double", "bool", "Null".
QString jsonValueTypeName(const Json& value);

// The stored form of the list, in order, without white space.
QString encodeUserSubscriptions(const QList<UserSubscription>& list);
