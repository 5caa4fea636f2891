/*
 * Reads a rule group record from JSON into a value and writes it back, answers what may be done
 * with the group, and folds a service reply into the cached copy. Reading goes through small field
 * readers: an absent or null key gives a default, while a wrong type in most fields throws
 * RuleFormatError and fails the whole record. The readers of flags and error texts skip what they
 * can't use instead. After an operation, upsertSubscriptionReply finds the cached record and
 * passes it to mergeReply, which settles field by field whether reply or cache wins. The caller
 * stores the result; the list passed in stays unchanged.
 */
#include "app/routing/rule_sets/rule_subscription.h"

#include "app/routing/routing_errors.h"
#include "app/routing/rule_sets/json_record_lists.h"
#include "app/routing/rule_text.h"
#include "app/runtime/json_readers.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Never returns, which is why numberField can end in a call to it without a value of its own.
[[noreturn]] void wrongType(const char* key, const char* wanted)
{
    throw RuleFormatError(
        QStringLiteral("Invalid rule subscription field \"%1\": expected %2").arg(QLatin1String(key), QLatin1String(wanted)));
}

// A text field: absent or null gives none; another type fails the record.
std::optional<QString> ruleSubscriptionTextField(const Json& object, const char* key)
{
    const Json* v = jsonEntry(object, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        wrongType(key, "text");
    return toQString(v->get<std::string>());
}

QString trimmedField(const Json& object, const char* key)
{
    return trimmedText(ruleSubscriptionTextField(object, key).value_or(QString()));
}

// A float is cut toward zero, so 12.9 gives 12 and -12.9 gives -12. None means absent or null,
// which keeps a missing time apart from a sent 0.
std::optional<qint64> numberField(const Json& object, const char* key)
{
    const Json* v = jsonEntry(object, key);
    if (!v)
        return std::nullopt;
    if (v->is_number_integer())
        return v->get<qint64>();
    if (v->is_number_float()) {
        const double d = v->get<double>();
        if (!std::isfinite(d))
            wrongType(key, "number");
        // Casting a double outside the qint64 range is undefined, so large values saturate before
        // the cast: 1e19 gives the largest qint64. The bound sits just under 2^63, about 9.22e18.
        if (d >= 9.2e18 || d <= -9.2e18)
            return d > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
        return qint64(std::trunc(d));
    }
    wrongType(key, "number");
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647. An absent number reads as 0, so
// callers can't tell it from a sent 0.
int intField(const Json& object, const char* key)
{
    const qint64 v = numberField(object, key).value_or(0);
    return int(std::clamp<qint64>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

std::optional<bool> boolField(const Json& object, const char* key)
{
    const Json* v = jsonEntry(object, key);
    if (!v)
        return std::nullopt;
    if (!v->is_boolean())
        wrongType(key, "bool");
    return v->get<bool>();
}

void putOptional(Json& j, const char* key, const std::optional<QString>& v)
{
    if (v)
        j[key] = toJson(*v);
}

// Tests presence, not the value, so a flag given as false is still written and reads back as
// given.
void putOptional(Json& j, const char* key, const std::optional<bool>& v)
{
    if (v)
        j[key] = *v;
}

void putOptional(Json& j, const char* key, const std::optional<qint64>& v)
{
    if (v)
        j[key] = *v;
}

// Chooses by presence: a reply flag of false replaces a cached true, and only an absent one falls
// back to the cache.
template <typename T> std::optional<T> replyOr(const std::optional<T>& reply, const std::optional<T>& cached)
{
    return reply ? reply : cached;
}

} // namespace

// A null pointer gives four zeros, so total() is 0 and mergeReply sees no breakdown in such a
// reply. The error for a bad count names the inner key alone, such as "direct".
RuleActionBreakdown RuleActionBreakdown::fromJson(const Json* value)
{
    RuleActionBreakdown b;
    if (!value)
        return b;
    if (!value->is_object())
        wrongType("action_breakdown", "object");
    b.direct = intField(*value, "direct");
    b.proxy = intField(*value, "proxy");
    b.block = intField(*value, "block");
    b.unspecified = intField(*value, "unspecified");
    return b;
}

Json RuleActionBreakdown::toJson() const
{
    return Json { { "direct", direct }, { "proxy", proxy }, { "block", block }, { "unspecified", unspecified } };
}

// Tries key, then alternate, moving on when a value is neither a bool nor the text true or false.
// With key "editable" and alternate "can_edit", {"editable": 1, "can_edit": " TRUE "} gives true
// through the second key. A usable first key wins even if the two disagree.
std::optional<bool> readFlexibleBool(const Json& object, const char* key, const char* alternate)
{
    for (const char* k : { key, alternate }) {
        const Json* v = jsonEntry(object, k);
        if (!v)
            continue;
        if (v->is_boolean())
            return v->get<bool>();
        if (v->is_string()) {
            const QString t = trimmedText(toQString(v->get<std::string>())).toLower();
            if (t == u"true")
                return true;
            if (t == u"false")
                return false;
        }
    }
    return std::nullopt;
}

std::optional<QString> optionalTrimmedText(const Json* value)
{
    return jsonTrimmedText(value);
}

// Accepts a plain text or an object with "message" or "code". Blank text counts as no error, and
// other JSON types give none rather than throwing, so an odd error value doesn't cost the whole
// record.
std::optional<QString> lastErrorText(const Json* value)
{
    if (!value)
        return std::nullopt;
    if (value->is_string()) {
        const QString t = trimmedText(toQString(value->get<std::string>()));
        return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
    }
    if (value->is_object()) {
        if (const Json* message = jsonEntry(*value, "message"); message && message->is_string()) {
            const QString t = trimmedText(toQString(message->get<std::string>()));
            if (!t.isEmpty())
                return t;
        }
        // Reached when the message is absent, blank or not a text, so an error that carries just a
        // code still shows up as "error " and the code's text.
        if (const Json* code = jsonEntry(*value, "code"))
            return QStringLiteral("error ") + jsonText(code).value_or(QString());
    }
    return std::nullopt;
}

// The keys are independent of each other except where a second key stands in for a first. No field
// is required: an empty object gives a record with an empty id, and it is up to the caller to
// notice.
RuleSubscription RuleSubscription::fromJson(const Json& object)
{
    if (!object.is_object())
        throw RuleFormatError(QStringLiteral("Invalid rule subscription: not an object"));
    RuleSubscription s;
    s.id = trimmedField(object, "id");
    s.url = trimmedField(object, "url");
    s.name = trimmedField(object, "name");
    s.defaultAction = parseRuleSubscriptionAction(ruleSubscriptionTextField(object, "default_action"));
    // An absent flag means enabled, so a reply that leaves it out looks the same as one that turns
    // the group on; MergeOverrides exists for callers that know better.
    s.enabled = boolField(object, "enabled").value_or(true);
    s.entryCount = intField(object, "entry_count");
    s.undeliverableEntries = intField(object, "undeliverable_entries");
    s.sizeBytes = intField(object, "size_bytes");
    // Lower-cased so that mergeReply can compare hashes with plain equality.
    s.sha256 = trimmedField(object, "sha256").toLower();
    s.twrbUrl = trimmedField(object, "twrb_url");
    s.updatedAt = numberField(object, "updated_at").value_or(0);
    s.lastError = lastErrorText(jsonEntry(object, "last_error"));
    s.nextRefreshAt = numberField(object, "next_refresh_at");
    s.truncated = boolField(object, "truncated").value_or(false);
    s.priority = intField(object, "priority");
    std::optional<QString> format = ruleSubscriptionTextField(object, "format");
    // The second key counts only when "format" is absent or null. A "format" with an unrecognised
    // text stays and parses to unknown.
    if (!format)
        format = ruleSubscriptionTextField(object, "source_format");
    s.format = parseRuleSubscriptionFormat(format);
    s.actionBreakdown = RuleActionBreakdown::fromJson(jsonEntry(object, "action_breakdown"));
    s.source = parseRuleSubscriptionSource(ruleSubscriptionTextField(object, "source"));
    s.forkedAt = numberField(object, "forked_at");
    if (const std::optional<QString> forked = ruleSubscriptionTextField(object, "forked_from_sha")) {
        const QString t = trimmedText(*forked);
        // A blank hash leaves the field empty, so mergeReply keeps the cached one instead of
        // overwriting it with nothing.
        if (!t.isEmpty())
            s.forkedFromSha = t.toLower();
    }
    // As with the format, "group_id" is read only when "default_group_id" is absent or null.
    const Json* groupId = jsonEntry(object, "default_group_id");
    s.defaultGroupId = optionalTrimmedText(groupId ? groupId : jsonEntry(object, "group_id"));
    if (const std::optional<QString> category = optionalTrimmedText(jsonEntry(object, "category")))
        s.category = category->toLower();
    s.description = optionalTrimmedText(jsonEntry(object, "description"));
    s.editable = readFlexibleBool(object, "editable", "can_edit");
    s.deletable = readFlexibleBool(object, "deletable", "can_delete");
    s.copyable = readFlexibleBool(object, "copyable", "can_copy");
    s.toggleable = readFlexibleBool(object, "toggleable", "can_toggle");
    s.quotaExempt = readFlexibleBool(object, "quota_exempt", "quotaExempt");
    return s;
}

// Optional fields without a value are left out rather than written as null; fromJson reads both as
// none. The enums are written in their canonical wire text, so a default action read as "BLOCK" is
// written as "REJECT".
Json RuleSubscription::toJson() const
{
    Json j = Json::object();
    j["id"] = ::toJson(id);
    j["url"] = ::toJson(url);
    j["name"] = ::toJson(name);
    j["default_action"] = ::toJson(wireText(defaultAction));
    j["enabled"] = enabled;
    j["entry_count"] = entryCount;
    j["undeliverable_entries"] = undeliverableEntries;
    j["size_bytes"] = sizeBytes;
    j["sha256"] = ::toJson(sha256);
    j["twrb_url"] = ::toJson(twrbUrl);
    j["updated_at"] = updatedAt;
    putOptional(j, "last_error", lastError);
    putOptional(j, "next_refresh_at", nextRefreshAt);
    // Written only when true, since fromJson takes an absent key as false.
    if (truncated)
        j["truncated"] = true;
    j["priority"] = priority;
    j["format"] = ::toJson(wireText(format));
    j["action_breakdown"] = actionBreakdown.toJson();
    j["source"] = ::toJson(wireText(source));
    putOptional(j, "forked_at", forkedAt);
    putOptional(j, "forked_from_sha", forkedFromSha);
    putOptional(j, "default_group_id", defaultGroupId);
    putOptional(j, "category", category);
    putOptional(j, "description", description);
    putOptional(j, "editable", editable);
    putOptional(j, "deletable", deletable);
    putOptional(j, "copyable", copyable);
    putOptional(j, "toggleable", toggleable);
    putOptional(j, "quota_exempt", quotaExempt);
    return j;
}

// The unknown source is checked first so that it overrides even a "deletable" of true from the
// service. Without a flag, all known sources but airportDefault can be deleted.
bool RuleSubscription::canDelete() const
{
    if (source == RuleSubscriptionSource::unknown)
        return false;
    return deletable.value_or(source != RuleSubscriptionSource::airportDefault);
}

// Without a flag, a group the user already edits offers no copy, while upstream and default groups
// do.
bool RuleSubscription::canCopy() const
{
    if (source == RuleSubscriptionSource::unknown)
        return false;
    return copyable.value_or(source != RuleSubscriptionSource::userManaged);
}

// The fallback is the reverse of canCopy: just userManaged groups can be edited, so for a known
// source without flags exactly one of the two holds.
bool RuleSubscription::canEdit() const
{
    if (source == RuleSubscriptionSource::unknown)
        return false;
    return editable.value_or(source == RuleSubscriptionSource::userManaged);
}

// With 10 entries, 3 undeliverable gives 7, 12 gives 0, and a count of -3 gives 10 rather than 13.
// The upper bound is raised to at least 0 because std::clamp is undefined when its bounds are
// reversed.
int RuleSubscription::effectiveEntryCount() const
{
    return std::clamp(entryCount - undeliverableEntries, 0, std::max(entryCount, 0));
}

RuleSubscriptionList ruleSubscriptionsFromJson(const Json* value)
{
    return recordsFromJson<RuleSubscription>(value);
}

Json ruleSubscriptionsToJson(const RuleSubscriptionList& list)
{
    return recordsToJson(list);
}

// A reply may carry only part of a record, and parsing has already turned the missing parts into
// defaults. Each field therefore has its own sign of "not sent": an empty text, a time below 1,
// the unknown format, or an empty optional. Fields without such a sign take the reply's value
// unless an override is given.
RuleSubscription mergeReply(const RuleSubscription& cached, const RuleSubscription& reply, const MergeOverrides& overrides,
    RuleSubscriptionSource source, const std::optional<QString>& fallbackId)
{
    const bool hasContent = !reply.sha256.isEmpty() || !reply.twrbUrl.isEmpty();
    // Decides whether the reply describes content at all. A hash or download URL is enough, so a
    // group that really became empty, with a hash and 0 entries, replaces the cached counts. A
    // reply with neither and all counts 0 is taken as silent about them.
    const bool hasCounts = hasContent || reply.entryCount > 0 || reply.sizeBytes > 0 || reply.actionBreakdown.total() > 0;
    // Starting from the reply means a field without a line below takes the reply's value. A new
    // in-memory field needs its own line, because fromJson never fills those.
    RuleSubscription m = reply;
    // The id falls back from the reply to the id asked for, then to the cached one.
    m.id = !reply.id.isEmpty() ? reply.id : (fallbackId && !fallbackId->isEmpty() ? *fallbackId : cached.id);
    m.url = !reply.url.isEmpty() ? reply.url : cached.url;
    m.name = !reply.name.isEmpty() ? reply.name : cached.name;
    m.twrbUrl = !reply.twrbUrl.isEmpty() ? reply.twrbUrl : cached.twrbUrl;
    // A missing action parses as direct, a missing enabled as true and a missing priority as 0,
    // none of which can be told from a sent value. The override is the one way to hold on to
    // another value here.
    m.defaultAction = overrides.action.value_or(reply.defaultAction);
    m.enabled = overrides.enabled.value_or(reply.enabled);
    m.priority = overrides.priority.value_or(reply.priority);
    m.source = source;
    // The counts move as one block, so the record never mixes the entry count of one content with
    // the size or breakdown of another.
    if (!hasCounts) {
        m.entryCount = cached.entryCount;
        m.sizeBytes = cached.sizeBytes;
        m.truncated = cached.truncated;
        m.actionBreakdown = cached.actionBreakdown;
    }
    m.sha256 = reply.sha256.isEmpty() ? cached.sha256 : reply.sha256;
    m.updatedAt = reply.updatedAt >= 1 ? reply.updatedAt : cached.updatedAt;
    m.format = reply.format == RuleSubscriptionFormat::unknown ? cached.format : reply.format;
    // The note about unusable rules belongs to one content. It survives a reply with no hash or
    // the same hash, and is dropped once a different hash arrives.
    m.localStatus = reply.sha256.isEmpty() || reply.sha256 == cached.sha256 ? cached.localStatus : std::nullopt;
    m.lastError = replyOr(reply.lastError, cached.lastError);
    m.nextRefreshAt = replyOr(reply.nextRefreshAt, cached.nextRefreshAt);
    m.forkedAt = replyOr(reply.forkedAt, cached.forkedAt);
    m.forkedFromSha = replyOr(reply.forkedFromSha, cached.forkedFromSha);
    m.defaultGroupId = replyOr(reply.defaultGroupId, cached.defaultGroupId);
    m.category = replyOr(reply.category, cached.category);
    m.description = replyOr(reply.description, cached.description);
    m.editable = replyOr(reply.editable, cached.editable);
    m.deletable = replyOr(reply.deletable, cached.deletable);
    m.copyable = replyOr(reply.copyable, cached.copyable);
    m.toggleable = replyOr(reply.toggleable, cached.toggleable);
    m.quotaExempt = replyOr(reply.quotaExempt, cached.quotaExempt);
    // These two are never part of the JSON, so a parsed reply can't supply them.
    m.localEntryCount = cached.localEntryCount;
    m.localSizeBytes = cached.localSizeBytes;
    // The count of undeliverable entries describes the reply's content, like the other counts.
    m.undeliverableEntries = hasCounts ? reply.undeliverableEntries : cached.undeliverableEntries;
    return m;
}

// For an uncached id, keep has no effect because there is nothing to keep, and the overrides are
// applied straight to the reply. Otherwise keep wins over an override, and an override wins over
// the reply.
RuleSubscription upsertSubscriptionReply(const RuleSubscriptionList& list, const QString& id, const RuleSubscription& reply,
    std::optional<bool> enabledOverride, std::optional<RuleSubscriptionSource> sourceOverride, const UpsertKeep& keep)
{
    const RuleSubscription* cached = findSubscription(list, id);
    if (!cached) {
        RuleSubscription fresh = reply;
        if (fresh.id.isEmpty() && !id.isEmpty())
            fresh.id = id;
        if (enabledOverride)
            fresh.enabled = *enabledOverride;
        if (sourceOverride)
            fresh.source = *sourceOverride;
        return fresh;
    }
    MergeOverrides overrides;
    if (keep.action)
        overrides.action = cached->defaultAction;
    // With keep.enabled set, enabledOverride is ignored: a cached false stays false even if the
    // override says true.
    overrides.enabled = keep.enabled ? std::optional<bool>(cached->enabled) : enabledOverride;
    if (keep.priority)
        overrides.priority = cached->priority;
    const RuleSubscriptionSource source = keep.source ? cached->source : sourceOverride.value_or(reply.source);
    return mergeReply(*cached, reply, overrides, source, id);
}

// A linear scan; null when no id matches. The pointer refers into the list, so it must not be used
// after the list is changed or destroyed.
const RuleSubscription* findSubscription(const RuleSubscriptionList& list, const QString& id)
{
    for (const RuleSubscription& s : list)
        if (s.id == id)
            return &s;
    return nullptr;
}
