#pragma once

// The token every asynchronous rule-set operation carries, so a result computed for one
// account or airport is never applied to another.

#include <QString>

struct RuleSubscriptionScope {
    QString airportId;
    qint64 generation = 0;
    qint64 sessionGeneration = 0;

    // airport + "::" + generation + "::" + session generation + "::" + suffix.
    QString key(const QString& suffix) const
    {
        return airportId + QStringLiteral("::") + QString::number(generation) + QStringLiteral("::") + QString::number(sessionGeneration)
            + QStringLiteral("::") + suffix;
    }
    bool operator==(const RuleSubscriptionScope&) const = default;
};
