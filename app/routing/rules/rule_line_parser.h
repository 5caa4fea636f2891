#pragma once

// Every routing rule that reaches the core passes through here: the airport's rules pack, the
// user's rule sets and imported files. Three dialects are taken, one rule per line and mixed
// freely: the core's prefixed forms ("domain:", "full:", "keyword:", "regexp:", "geosite:",
// "geoip:"), Clash rule lines ("TYPE,value[,policy][,options]") and bare host names or IP
// ranges. A line becomes one RoutingEntry or nothing; nothing ever throws.
//
// Threads: pure functions, safe on any thread (parseRuleLines and the overlap logs write
// through appLog, which is main-thread only; the config worker gets its lines back).

#include "app/routing/rules/routing_entry.h"
#include "app/routing/rules/rule_parse_stats.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

struct IpLiteralCheck {
    bool isV6 = false;
};

// One line; updates exactly the counters the line touches.
std::optional<RoutingEntry> parseRuleLine(QStringView line, RuleParseStats& stats);

// A whole list under a fresh RuleParseStats: wildcard domains expanded, duplicates dropped,
// the statistics line written.
ParsedRuleSet parseRuleLines(const QStringList& lines, const QString& label);
// As parseRuleLines, without the log line; the statistics go to stats.
ParsedRuleSet parseRuleLinesQuiet(const QStringList& lines, RuleParseStats& stats);

// "domain:" or "full:" rules with "*" labels become anchored regular-expression rules.
QString expandDomainWildcard(QStringView value, QStringView prefix);
// The expansion itself, for a trimmed text after its prefix that holds a "*".
QString expandWildcardLabels(QStringView text, QStringView prefix);

std::optional<IpLiteralCheck> parseIpLiteral(QStringView text);
bool isIpOrCidr(QStringView text);
bool looksLikeDomain(QStringView text);
bool isValidGeoTag(QStringView text);
bool isClashRuleLine(QStringView text);

// Entries shared between the tiers, one log line per overlapping pair. The lists are the
// tiers' values in order, each free of duplicates.
void logRuleTierOverlaps(const QStringList& block, const QStringList& direct, const QStringList& proxy,
    const QString& blockDirectWinner = QStringLiteral("block"), const QString& blockProxyWinner = QStringLiteral("block"));

// The airport block and proxy entries that the client's own China-direct tier overrides.
void logCnDirectShadowing(const QStringList& block, const QStringList& proxy);
