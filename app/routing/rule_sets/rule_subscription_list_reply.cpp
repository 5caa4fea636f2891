/*
 * Turns the service's list reply into subscription records, default-group records and quota
 * figures, and works out the enabled counts when the reply leaves them out.
 * RuleSubscriptionListReply::fromJson hands each default group to defaultGroupFromJson, which
 * takes one of two paths: a compact object goes through DefaultGroupMetadata into a record built
 * here, a fuller one has its gaps filled and is parsed by RuleSubscription::fromJson. Wrong
 * structure surfaces as RuleFormatError, while compact fields fall back to defaults. Nothing is
 * kept between calls, so the functions depend on their arguments alone.
 */
#include "app/routing/rule_sets/rule_subscription_list_reply.h"

#include "app/routing/routing_errors.h"
#include "app/routing/rule_text.h"
#include "app/runtime/json_readers.h"

#include <cmath>
#include <limits>

namespace {

// An absent field gives nullopt so that the caller picks the default, while a present value that
// is no number throws. Fractions are cut and large values capped: 12.9 gives 12, 3e10 gives
// 2147483647.
std::optional<int> countField(const Json& reply, const char* key)
{
    const Json* v = jsonEntry(reply, key);
    if (!v)
        return std::nullopt;
    if (!v->is_number())
        throw RuleFormatError(QStringLiteral("Invalid rule subscription list field \"%1\": expected number").arg(QLatin1String(key)));
    // Both kinds of number become a double so that one clamp serves them; a double holds any int
    // exactly, so counts in range lose nothing.
    const double d = v->is_number_integer() ? double(v->get<qint64>()) : std::trunc(v->get<double>());
    // Has to come before the cast: clamp lets NaN through, and converting NaN to int is undefined.
    if (!std::isfinite(d))
        throw RuleFormatError(QStringLiteral("Invalid rule subscription list field \"%1\": expected number").arg(QLatin1String(key)));
    return int(std::clamp(d, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
}

// The first present of the keys as non-empty trimmed text.
std::optional<QString> firstText(const Json& object, std::initializer_list<const char*> keys)
{
    for (const char* key : keys)
        if (const std::optional<QString> t = jsonTrimmedText(jsonEntry(object, key)))
            return t;
    return std::nullopt;
}

// The lenient counterpart of countField: an absent, non-numeric or non-finite value gives 0 and
// does not fail the reply. Truncation is toward zero, so -2.7 gives -2, and negative values are
// not raised to 0.
int ruleSubscriptionListReplyTruncatedNumber(const Json& object, const char* key)
{
    const Json* v = jsonEntry(object, key);
    if (!v || !v->is_number())
        return 0;
    const double d = v->is_number_integer() ? double(v->get<qint64>()) : std::trunc(v->get<double>());
    if (!std::isfinite(d))
        return 0;
    return int(std::clamp(d, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
}

} // namespace

// The three parameters are all int, so a swapped call still compiles; the total comes last here
// although it is the first field of the struct.
RuleSubscriptionUsage RuleSubscriptionUsage::withCounts(int enabledEntries, int enabledSubs, int totalEntries) const
{
    RuleSubscriptionUsage u = *this;
    u.enabledEntryCount = enabledEntries;
    u.enabledSubscriptions = enabledSubs;
    u.totalEntryCount = totalEntries;
    return u;
}

// Disabled groups add to the total only. An enabled group of 100 entries and a disabled one of 40
// give a total of 140, with 100 enabled entries and 1 enabled group.
RuleSubscriptionUsage RuleSubscriptionUsage::recomputedFrom(const RuleSubscriptionList& list) const
{
    int total = 0;
    int enabledEntries = 0;
    int enabledSubs = 0;
    for (const RuleSubscription& s : list) {
        total += s.entryCount;
        if (s.enabled) {
            enabledEntries += s.entryCount;
            ++enabledSubs;
        }
    }
    return withCounts(enabledEntries, enabledSubs, total);
}

RuleSubscriptionListReply RuleSubscriptionListReply::fromJson(const Json& reply)
{
    RuleSubscriptionListReply r;
    // Anything but an object counts as an empty list with the default quotas, not as an error.
    if (!reply.is_object())
        return r;
    r.subscriptions = ruleSubscriptionsFromJson(jsonEntry(reply, "subscriptions"));
    // A value that is not an array is ignored, but a non-object element inside the array makes
    // defaultGroupFromJson throw, and then the caller gets no partial reply.
    if (const Json* groups = jsonEntry(reply, "default_groups"); groups && groups->is_array())
        for (const Json& g : *groups)
            r.defaultGroups.append(defaultGroupFromJson(g));
    r.totalEntryCount = countField(reply, "total_entry_count").value_or(0);
    // The fallbacks here and on the next line repeat the initialisers in RuleSubscriptionListReply
    // and RuleSubscriptionUsage, so a changed quota has to be changed in all of them.
    r.quotaEntryCount = countField(reply, "quota_entry_count").value_or(500000);
    r.quotaSubscriptions = countField(reply, "quota_subscriptions").value_or(5);
    // Left optional so that usage() can tell a reported 0 from a missing figure.
    r.enabledEntryCount = countField(reply, "enabled_entry_count");
    r.enabledSubscriptions = countField(reply, "enabled_subscriptions");
    return r;
}

RuleSubscriptionUsage RuleSubscriptionListReply::usage() const
{
    RuleSubscriptionUsage u;
    u.totalEntryCount = totalEntryCount;
    u.quotaEntryCount = quotaEntryCount;
    u.quotaSubscriptions = quotaSubscriptions;
    int enabledEntries = 0;
    int enabledSubs = 0;
    for (const RuleSubscription& s : subscriptions) {
        if (s.enabled) {
            enabledEntries += s.entryCount;
            ++enabledSubs;
        }
    }
    // A reported figure wins even if it is 0 or differs from the list; the sums from the loop only
    // stand in for a missing one.
    u.enabledEntryCount = enabledEntryCount.value_or(enabledEntries);
    u.enabledSubscriptions = enabledSubscriptions.value_or(enabledSubs);
    return u;
}

DefaultGroupMetadata DefaultGroupMetadata::fromJson(const Json& object)
{
    DefaultGroupMetadata m;
    // The first key with usable text wins, so a blank "group_id" falls through to
    // "default_group_id" and then to "id".
    m.groupId = trimmedText(firstText(object, { "group_id", "default_group_id", "id" }).value_or(QString()));
    m.name = firstText(object, { "name" }).value_or(QString());
    m.category = firstText(object, { "category" }).value_or(QStringLiteral("unknown")).toLower();
    m.entryCount = ruleSubscriptionListReplyTruncatedNumber(object, "entry_count");
    m.sizeBytes = ruleSubscriptionListReplyTruncatedNumber(object, "size_bytes");
    const Json* enabled = jsonEntry(object, "enabled");
    // A group counts as on unless a real JSON false is sent; the number 0 or the text "false"
    // leaves it on.
    m.enabled = enabled && enabled->is_boolean() ? enabled->get<bool>() : true;
    m.description = firstText(object, { "description" });
    return m;
}

RuleSubscriptionAction actionForCategory(const QString& category)
{
    const QString c = trimmedText(category).toLower();
    if (c == u"proxy")
        return RuleSubscriptionAction::proxy;
    if (c == u"block" || c == u"reject")
        return RuleSubscriptionAction::reject;
    // This also catches the "unknown" that DefaultGroupMetadata puts in for a missing category.
    return RuleSubscriptionAction::direct;
}

// Puts the whole count under one action: reject with 250 gives block 250 and leaves the other
// figures at their defaults.
RuleActionBreakdown breakdownForAction(RuleSubscriptionAction action, int count)
{
    RuleActionBreakdown b;
    switch (action) {
    case RuleSubscriptionAction::direct:
        b.direct = count;
        break;
    case RuleSubscriptionAction::proxy:
        b.proxy = count;
        break;
    case RuleSubscriptionAction::reject:
        b.block = count;
        break;
    }
    return b;
}

RuleSubscription subscriptionFromGroupMetadata(const DefaultGroupMetadata& m)
{
    RuleSubscription s;
    // The prefix is never doubled: "ads" and "default:ads" both give the id "default:ads", while
    // defaultGroupId below keeps the text as received.
    s.id = m.groupId.startsWith(QStringLiteral("default:")) ? m.groupId : QStringLiteral("default:") + m.groupId;
    s.name = m.name;
    s.enabled = m.enabled;
    s.entryCount = m.entryCount;
    s.sizeBytes = m.sizeBytes;
    s.category = m.category;
    s.description = m.description;
    s.defaultAction = actionForCategory(m.category);
    s.actionBreakdown = breakdownForAction(s.defaultAction, m.entryCount);
    s.sha256 = QStringLiteral("0000000000000000");
    s.format = RuleSubscriptionFormat::unknown;
    s.source = RuleSubscriptionSource::airportDefault;
    s.defaultGroupId = m.groupId;
    // The full path in defaultGroupFromJson fills in the same rights when they are missing; keep
    // the two in step, or a group's rights would depend on the form it was sent in.
    s.editable = false;
    s.deletable = false;
    s.copyable = true;
    s.toggleable = true;
    s.quotaExempt = true;
    return s;
}

RuleSubscription defaultGroupFromJson(const Json& object)
{
    if (!object.is_object())
        throw RuleFormatError(QStringLiteral("Invalid default rule group: not an object"));
    QString groupId;
    // The search ends at the first key that is present, even if its text turns out blank;
    // firstText would go on to the next key.
    for (const char* key : { "default_group_id", "group_id", "id" }) {
        if (const Json* v = jsonEntry(object, key)) {
            groupId = trimmedText(jsonText(v).value_or(QString()));
            break;
        }
    }
    // One of these keys is enough to mark the full form, whatever its value. An object with only
    // "id", "name" and "entry_count" is compact; adding "sha256" makes it full.
    bool compact = true;
    for (const char* key : { "source", "twrb_url", "sha256", "default_action", "format", "action_breakdown" })
        compact = compact && !object.contains(key);
    if (compact)
        return subscriptionFromGroupMetadata(DefaultGroupMetadata::fromJson(object));

    // The gaps are filled in a copy because the category step below still has to ask the original
    // which fields the service sent.
    Json filled = object;
    auto fill = [&filled](const char* key, Json value) {
        // A null is treated as missing. A value of the wrong type is kept, which leaves the
        // judgement to RuleSubscription::fromJson.
        if (!filled.contains(key) || filled[key].is_null())
            filled[key] = std::move(value);
    };
    fill("source", "airport_default");
    // An "id" that was sent stays as it is, without the prefix; only a missing one is derived from
    // the group id.
    fill("id", groupId.isEmpty() ? Json("") : toJson(QStringLiteral("default:") + groupId));
    fill("default_group_id", toJson(groupId));
    fill("url", "");
    fill("name", toJson(groupId));
    fill("sha256", "0000000000000000");
    fill("twrb_url", "");
    fill("enabled", true);
    fill("deletable", false);
    fill("editable", false);
    fill("copyable", true);
    fill("toggleable", true);
    fill("quota_exempt", true);
    const std::optional<QString> category = jsonTrimmedText(jsonEntry(object, "category"));
    if (category) {
        const QString lower = category->toLower();
        if (!object.contains("default_action"))
            filled["default_action"] = toJson(wireText(actionForCategory(lower)));
        if (!object.contains("action_breakdown")) {
            // Read back from the filled copy, so an action sent by the service outranks the
            // category: "proxy" with category "block" and 30 entries counts 30 under proxy.
            const RuleSubscriptionAction action = parseRuleSubscriptionAction(jsonText(jsonEntry(filled, "default_action")));
            filled["action_breakdown"]
                = breakdownForAction(action, ruleSubscriptionListReplyTruncatedNumber(object, "entry_count")).toJson();
        }
    }
    return RuleSubscription::fromJson(filled);
}

QString defaultGroupIdOf(const RuleSubscription& group)
{
    const QString id = trimmedText(group.defaultGroupId.value_or(QString()));
    if (!id.isEmpty())
        return id;
    // 8 is the length of "default:", so "default:ads" gives "ads".
    return group.id.startsWith(QStringLiteral("default:")) ? group.id.mid(8) : group.id;
}

QSet<QString> disabledDefaultGroupIds(const RuleSubscriptionList& defaultGroups)
{
    QSet<QString> ids;
    for (const RuleSubscription& g : defaultGroups) {
        // A record without a defaultGroupId is passed over here; its own id is not used instead,
        // as defaultGroupIdOf would do.
        if (g.enabled || !g.defaultGroupId)
            continue;
        const QString id = trimmedText(*g.defaultGroupId);
        if (!id.isEmpty())
            ids.insert(id);
    }
    return ids;
}
