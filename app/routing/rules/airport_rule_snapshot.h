#pragma once

// The airport's routing-rules pack, and every rule set's content, as one immutable value:
// six lists of rule lines as delivered, parsed only when a core configuration is built.

#include "app/runtime/json.h"

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

struct AirportRuleSnapshot {
    QString version;
    QString airportId;
    // When the lists were fetched, in the local zone; kept in whole seconds on disk.
    QDateTime fetchedAt;
    QStringList directDomains;
    QStringList directIps;
    QStringList blockDomains;
    QStringList proxyDomains;
    QStringList blockIps;
    QStringList proxyIps;

    // At least one of the six lists holds a rule.
    bool hasAnyRules() const;
    // At most one hour old at now (exactly one hour is still fresh; the future counts as fresh).
    bool isFresh(const QDateTime& now) const;
    // The tenant identifiers are equal after trimming both.
    bool matchesAirport(const QString& airportId) const;
    // The tiers of the disabled airport default groups "airport_direct", "airport_block" and
    // "airport_proxy" emptied; unchanged for any other set.
    AirportRuleSnapshot withoutDisabledGroups(const QSet<QString>& groupIds) const;

    // The six lists in the order of the binary form.
    std::array<const QStringList*, 6> lists() const;
    std::array<QStringList*, 6> lists();
    // The number of rule lines in all six lists.
    qsizetype ruleCount() const;

    bool operator==(const AirportRuleSnapshot&) const = default;
};

// hasAnyRules of a snapshot that may be absent (false for none).
bool hasAnyRules(const std::optional<AirportRuleSnapshot>& snapshot);

// The legacy "routing_rules.json": nothing when the value is not an object or "version" or
// "airport_id" is blank. Throws RuleFormatError for text that is not JSON. now stands in
// for a missing or unreadable "fetched_at".
std::optional<AirportRuleSnapshot> snapshotFromLegacyJson(const QByteArray& text, const QDateTime& now);

// A "user.routing_rules" reply in the inline form: the version as the reply gives it, the
// scope's tenant and the reply time. Never fails.
AirportRuleSnapshot snapshotFromReplyJson(const Json& reply, const QString& airportId, const QDateTime& replyTime);

// A JSON list of rule lines: each element's text form trimmed (null counts as empty), empty
// ones and repeats dropped, the first occurrence keeping its place; not a list gives none.
QStringList normalizedRuleList(const Json* value);
