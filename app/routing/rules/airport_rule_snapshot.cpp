/*
 * Builds rule snapshots from the legacy JSON file or from a service reply, and answers questions
 * about them. Both readers go through readLists and normalizedRuleList, so rule lines are cleaned
 * alike; they differ in how strictly they treat the version and the tenant. The queries leave the
 * snapshot as it is, and withoutDisabledGroups returns a changed copy.
 */
#include "app/routing/rules/airport_rule_snapshot.h"

#include "app/routing/routing_errors.h"
#include "app/routing/rule_text.h"
#include "app/runtime/json_readers.h"

namespace {

// A missing, null or blank field becomes an empty string, so callers need a single test.
QString airportRuleSnapshotTrimmedField(const Json& object, const char* key)
{
    return jsonTrimmedText(jsonEntry(object, key)).value_or(QString());
}

void readLists(AirportRuleSnapshot& snapshot, const Json& object)
{
    snapshot.directDomains = normalizedRuleList(jsonEntry(object, "direct_domains"));
    snapshot.directIps = normalizedRuleList(jsonEntry(object, "direct_ips"));
    snapshot.blockDomains = normalizedRuleList(jsonEntry(object, "block_domains"));
    snapshot.proxyDomains = normalizedRuleList(jsonEntry(object, "proxy_domains"));
    snapshot.blockIps = normalizedRuleList(jsonEntry(object, "block_ips"));
    snapshot.proxyIps = normalizedRuleList(jsonEntry(object, "proxy_ips"));
}

} // namespace

bool AirportRuleSnapshot::hasAnyRules() const
{
    for (const QStringList* list : lists())
        if (!list->isEmpty())
            return true;
    return false;
}

bool AirportRuleSnapshot::isFresh(const QDateTime& now) const
{
    // msecsTo gives 0 for an invalid time, which would pass as fresh, hence the separate validity
    // test. The limit is 3,600,000 ms; a future fetchedAt gives a negative distance and passes.
    return fetchedAt.isValid() && fetchedAt.msecsTo(now) <= 3600LL * 1000;
}

bool AirportRuleSnapshot::matchesAirport(const QString& id) const
{
    // Two blank identifiers count as equal.
    return airportId.trimmed() == id.trimmed();
}

AirportRuleSnapshot AirportRuleSnapshot::withoutDisabledGroups(const QSet<QString>& groupIds) const
{
    const bool direct = groupIds.contains(QStringLiteral("airport_direct"));
    const bool block = groupIds.contains(QStringLiteral("airport_block"));
    const bool proxy = groupIds.contains(QStringLiteral("airport_proxy"));
    if (!direct && !block && !proxy)
        return *this;
    // Only the rule lists of the disabled tiers are emptied in the copy; version, tenant and fetch
    // time stay, so the result can still be matched and aged.
    AirportRuleSnapshot copy = *this;
    if (direct) {
        copy.directDomains.clear();
        copy.directIps.clear();
    }
    if (block) {
        copy.blockDomains.clear();
        copy.blockIps.clear();
    }
    if (proxy) {
        copy.proxyDomains.clear();
        copy.proxyIps.clear();
    }
    return copy;
}

std::array<const QStringList*, 6> AirportRuleSnapshot::lists() const
{
    // The pointers lead into this snapshot and are valid only while it lives. Both overloads must
    // keep the same order, block and proxy domains before block and proxy IPs, because it is the
    // order of the binary form.
    return { &directDomains, &directIps, &blockDomains, &proxyDomains, &blockIps, &proxyIps };
}

std::array<QStringList*, 6> AirportRuleSnapshot::lists()
{
    return { &directDomains, &directIps, &blockDomains, &proxyDomains, &blockIps, &proxyIps };
}

qsizetype AirportRuleSnapshot::ruleCount() const
{
    qsizetype n = 0;
    for (const QStringList* list : lists())
        n += list->size();
    return n;
}

bool hasAnyRules(const std::optional<AirportRuleSnapshot>& snapshot)
{
    return snapshot && snapshot->hasAnyRules();
}

QStringList normalizedRuleList(const Json* value)
{
    QStringList out;
    if (!value || !value->is_array())
        return out;
    // The set answers whether a line was seen while the list keeps the order. Comparison is
    // case-sensitive: [" a.com", "a.com", null, "A.com"] gives "a.com", "A.com".
    QSet<QString> seen;
    for (const Json& element : *value) {
        const QString item = jsonTrimmedText(&element).value_or(QString());
        if (item.isEmpty() || seen.contains(item))
            continue;
        seen.insert(item);
        out.append(item);
    }
    return out;
}

std::optional<AirportRuleSnapshot> snapshotFromLegacyJson(const QByteArray& text, const QDateTime& now)
{
    const std::optional<Json> parsed = parseJson(text);
    if (!parsed)
        throw RuleFormatError(QStringLiteral("routing_rules.json is not JSON"));
    if (!parsed->is_object())
        return std::nullopt;
    AirportRuleSnapshot snapshot;
    snapshot.version = airportRuleSnapshotTrimmedField(*parsed, "version");
    snapshot.airportId = airportRuleSnapshotTrimmedField(*parsed, "airport_id");
    // Unlike text that is not JSON, a blank version or tenant is not an error: the caller gets no
    // snapshot.
    if (snapshot.version.isEmpty() || snapshot.airportId.isEmpty())
        return std::nullopt;
    std::optional<qint64> seconds;
    if (const Json* fetched = jsonEntry(*parsed, "fetched_at")) {
        // Whole numbers are taken as seconds since the epoch, and so is text such as "1700000000".
        // Text that toLongLong refuses leaves seconds unset, and now is used.
        if (fetched->is_number_integer()) {
            seconds = fetched->get<qint64>();
        } else if (const std::optional<QString> t = jsonText(fetched)) {
            bool ok = false;
            const qint64 v = t->toLongLong(&ok);
            if (ok)
                seconds = v;
        }
    }
    snapshot.fetchedAt = seconds ? QDateTime::fromSecsSinceEpoch(*seconds, Qt::UTC).toLocalTime() : now.toLocalTime();
    readLists(snapshot, *parsed);
    return snapshot;
}

AirportRuleSnapshot snapshotFromReplyJson(const Json& reply, const QString& airportId, const QDateTime& replyTime)
{
    AirportRuleSnapshot snapshot;
    // A reply that is not an object still gives a snapshot, with an empty version and empty lists.
    // The version is not trimmed here, in contrast to the legacy reader, and the tenant comes from
    // the caller, not from the reply.
    if (reply.is_object()) {
        snapshot.version = jsonText(jsonEntry(reply, "version")).value_or(QString());
        readLists(snapshot, reply);
    }
    snapshot.airportId = airportId;
    snapshot.fetchedAt = replyTime.toLocalTime();
    return snapshot;
}
