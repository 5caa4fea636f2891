#pragma once

// One parsed rule in the core's match form, and what a whole list parses into.

#include <QString>
#include <QStringList>

enum class RoutingEntryKind { domain, ip };

// "RoutingEntryKind.domain" / "RoutingEntryKind.ip".
inline QString routingEntryKindName(RoutingEntryKind kind)
{
    return kind == RoutingEntryKind::domain ? QStringLiteral("RoutingEntryKind.domain") : QStringLiteral("RoutingEntryKind.ip");
}

// value: for the domain kind one of "domain:", "full:", "keyword:", "regexp:", "geosite:"
// and the match value; for the ip kind an address, a CIDR range or "geoip:" and a tag.
struct RoutingEntry {
    RoutingEntryKind kind = RoutingEntryKind::domain;
    QString value;

    bool operator==(const RoutingEntry&) const = default;
};

// Domains and IP rules of one list, each without duplicates, in order of first appearance.
struct ParsedRuleSet {
    QStringList domains;
    QStringList ips;
};
