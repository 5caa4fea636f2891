/*
 * Builds flow summaries by copying named keys into an empty object, so an unknown key is left
 * behind rather than passed on. summaryOf makes a summary from a raw record, while
 * sanitizeFlowSummary filters one that already has the summary form. Both send the two lists
 * through keepFirst, which applies timelineEntry or correlationAttempt to the entries and counts
 * what it leaves out. summaryOf adds those counts to the ones the record already carries. Nothing
 * is remembered between calls.
 */
#include "app/log/flow_summary_sanitizer.h"

#include "app/log/telemetry_event.h"

#include <algorithm>
#include <cmath>

namespace {

// summaryOf and sanitizeFlowSummary share this list, so a key added here passes through both.
// These 19 keys, the two lists, their two dropped counts, flow_id and record_revision make up the
// 25 summary keys.
const char* const kScalarKeys[]
    = { "trace_id", "connection_session_id", "peer_flow_correlation_id", "peer_flow_correlation_protocol", "transport_stream_id",
          "egress_generation_id", "ordered_endpoint_fingerprint", "switch_operation_id", "duration_ms", "connect_ms", "first_byte_down_ms",
          "bytes_up", "bytes_down", "close_unix_ms", "close_reason", "route_reason", "close_reason_raw", "outbound_tag", "user" };

// Compared exactly, letter case included. An entry whose kind is not listed is dropped and
// counted, so a new kind has to be added here before it can appear in a summary.
const char* const kTimelineKinds[] = { "started", "admission_accepted", "admission_rejected", "route_selected", "route_failed",
    "egress_generation_selected", "dialer_created", "dns_started", "dns_succeeded", "dns_failed", "transport_attempt_started",
    "transport_attempt_failed", "transport_opened", "stream_opened", "stream_closed", "retry_scheduled", "peer_correlated",
    "first_byte_down", "error_observed", "closed" };

// A JSON integer within [low, high].
std::optional<qint64> integerIn(const Json& value, qint64 low, qint64 high)
{
    // True for signed and unsigned storage but not for floats, so 5.0 is refused.
    if (!value.is_number_integer())
        return std::nullopt;
    // The bound is tested before the cast because a value beyond qint64 would turn negative:
    // 18446744073709551615 would read as -1. high must not be negative, or its own cast would
    // become a huge bound.
    if (value.is_number_unsigned()) {
        const std::uint64_t u = value.get<std::uint64_t>();
        if (u > std::uint64_t(high))
            return std::nullopt;
        return qint64(u) >= low ? std::optional<qint64>(qint64(u)) : std::nullopt;
    }
    const qint64 n = value.get<qint64>();
    return n >= low && n <= high ? std::optional<qint64>(n) : std::nullopt;
}

// Treats an explicit null like an absent member. contains() has to come first, since operator[] on
// a const object requires the key to exist.
bool given(const Json& entry, const char* key)
{
    return entry.contains(key) && !entry[key].is_null();
}

// The allowed words must be lower case because the lowered text is compared with them: "QUIC"
// matches "quic" and is returned as "quic".
std::optional<QString> lowerTextIn(const Json& value, std::initializer_list<const char*> allowed)
{
    if (!value.is_string())
        return std::nullopt;
    const QString lower = toQString(value.get<std::string>()).toLower();
    for (const char* a : allowed)
        if (lower == QLatin1String(a))
            return lower;
    return std::nullopt;
}

std::optional<Json> timelineEntry(const Json& e)
{
    // value() throws on anything but an object, so this test must stay first. A missing member
    // then reads as null, which the checks below refuse.
    if (!e.is_object())
        return std::nullopt;
    const auto sequence = integerIn(e.value("sequence", Json()), 0, 65535);
    const auto elapsed = integerIn(e.value("elapsed_ms", Json()), 0, FlowSummarySanitizer::kMaxSafeInteger);
    const Json kind = e.value("kind", Json());
    const bool kindOk = kind.is_string() && std::any_of(std::begin(kTimelineKinds), std::end(kTimelineKinds), [&](const char* k) {
        return kind.get_ref<const std::string&>() == k;
    });
    if (!sequence || !elapsed || !kindOk)
        return std::nullopt;
    Json out = Json::object();
    out["sequence"] = *sequence;
    out["elapsed_ms"] = *elapsed;
    out["kind"] = kind;
    // An optional member may be absent or null, but a present one that breaks its range rejects
    // the whole entry instead of just being left out.
    if (given(e, "attempt")) {
        const auto attempt = integerIn(e["attempt"], 0, 65535);
        if (!attempt)
            return std::nullopt;
        out["attempt"] = *attempt;
    }
    if (given(e, "transport_stream_id")) {
        const auto stream = integerIn(e["transport_stream_id"], 0, FlowSummarySanitizer::kMaxSafeInteger);
        if (!stream)
            return std::nullopt;
        out["transport_stream_id"] = *stream;
    }
    return out;
}

// Accepts both letter cases; correlationAttempt lowers the id when copying it, so equal ids end up
// with one spelling.
bool isHex32(const QString& text)
{
    if (text.size() != 32)
        return false;
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
    });
}

std::optional<Json> correlationAttempt(const Json& e)
{
    if (!e.is_object())
        return std::nullopt;
    const auto sequence = integerIn(e.value("sequence", Json()), 1, 65535);
    const Json id = e.value("peer_flow_correlation_id", Json());
    const auto protocol = lowerTextIn(e.value("protocol", Json()), { "umbrine", "vantrel" });
    const Json opened = e.value("opened", Json());
    // The order matters: is_string() guards the get<std::string>() after it, which would throw on
    // another type.
    if (!sequence || !id.is_string() || !isHex32(toQString(id.get<std::string>())) || !protocol || !opened.is_boolean())
        return std::nullopt;
    std::optional<QString> transportKind;
    // Assigns and tests in one step: absent or null leaves the optional empty and the entry valid,
    // while an unlisted word rejects the entry.
    if (given(e, "transport_kind") && !(transportKind = lowerTextIn(e["transport_kind"], { "tcp", "quic" })))
        return std::nullopt;
    std::optional<QString> outcome;
    if (given(e, "outcome")) {
        outcome = lowerTextIn(e["outcome"], { "pending", "opened", "failed", "cancelled", "timed_out" });
        // The two members must agree: opened is true exactly when outcome is "opened". So "failed"
        // with opened false passes, and "pending" with opened true rejects the entry.
        if (!outcome || opened.get<bool>() != (*outcome == QLatin1String("opened")))
            return std::nullopt;
    }
    std::optional<qint64> stream;
    if (given(e, "transport_stream_id") && !(stream = integerIn(e["transport_stream_id"], 0, FlowSummarySanitizer::kMaxSafeInteger)))
        return std::nullopt;
    Json out = Json::object();
    out["sequence"] = *sequence;
    out["peer_flow_correlation_id"] = toQString(id.get<std::string>()).toLower().toStdString();
    out["protocol"] = protocol->toStdString();
    if (stream)
        out["transport_stream_id"] = *stream;
    if (transportKind)
        out["transport_kind"] = transportKind->toStdString();
    if (outcome)
        out["outcome"] = outcome->toStdString();
    out["opened"] = opened;
    return out;
}

// The limit counts entries read, not entries kept, so a rejected one is not replaced by a later
// one. With 40 entries, a limit of 32 and 2 bad ones among the first 32, 30 are kept and dropped
// is 2 + 8 = 10. Anything but an array gives no entries and no drops.
template <typename Check> FlowSummarySanitizer::Kept keepFirst(const Json& list, std::size_t limit, Check check)
{
    FlowSummarySanitizer::Kept kept;
    if (!list.is_array())
        return kept;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i >= limit) {
            kept.dropped += qint64(list.size() - limit);
            break;
        }
        if (std::optional<Json> entry = check(list[i]))
            kept.entries.push_back(std::move(*entry));
        else
            ++kept.dropped;
    }
    return kept;
}

// A text cut to 512 code points, a number or boolean as is; none for anything else.
std::optional<Json> scalar(const Json& value)
{
    if (value.is_string())
        return Json(cutToCodePoints(toQString(value.get<std::string>()), 512).toStdString());
    if (value.is_number() || value.is_boolean())
        return value;
    return std::nullopt;
}

// Adds the new drops to the count the record already had; a missing or invalid count starts at 0.
// The sum is capped, so 4294967290 plus 10 gives 4294967295.
qint64 droppedTotal(const Json& own, qint64 dropped)
{
    const qint64 base = integerIn(own, 0, FlowSummarySanitizer::kMaxCount).value_or(0);
    return std::min(base + dropped, FlowSummarySanitizer::kMaxCount);
}

} // namespace

FlowSummarySanitizer::Kept FlowSummarySanitizer::sanitizeTimeline(const Json& list)
{
    return keepFirst(list, 32, timelineEntry);
}

FlowSummarySanitizer::Kept FlowSummarySanitizer::sanitizeCorrelationAttempts(const Json& list)
{
    return keepFirst(list, 16, correlationAttempt);
}

// record must be a JSON object, because value() throws on other types. Scalars that are null,
// lists or objects are omitted.
Json FlowSummarySanitizer::summaryOf(const Json& record, const QString& flowId, qint64 revision)
{
    Json out = Json::object();
    for (const char* key : { "flow_id", "record_revision" })
        if (record.contains(key))
            if (std::optional<Json> v = scalar(record[key]))
                out[key] = *v;
    for (const char* key : kScalarKeys)
        if (record.contains(key))
            if (std::optional<Json> v = scalar(record[key]))
                out[key] = *v;
    const Kept timeline = sanitizeTimeline(record.value("timeline", Json()));
    if (!timeline.entries.empty())
        out["timeline"] = timeline.entries;
    // A total of zero is not written, so an absent count means nothing was dropped.
    if (const qint64 d = droppedTotal(record.value("timeline_events_dropped", Json()), timeline.dropped))
        out["timeline_events_dropped"] = d;
    const Kept attempts = sanitizeCorrelationAttempts(record.value("peer_flow_correlation_attempts", Json()));
    if (!attempts.entries.empty())
        out["peer_flow_correlation_attempts"] = attempts.entries;
    if (const qint64 d = droppedTotal(record.value("peer_flow_correlation_attempts_dropped", Json()), attempts.dropped))
        out["peer_flow_correlation_attempts_dropped"] = d;
    // Written last so that the arguments win over whatever the record held under these two keys.
    out["flow_id"] = flowId.toStdString();
    out["record_revision"] = revision;
    return out;
}

Json FlowSummarySanitizer::sanitizeFlowSummary(const Json& summary)
{
    static const char* const listKeys[] = { "timeline", "peer_flow_correlation_attempts" };
    static const char* const countKeys[]
        = { "flow_id", "record_revision", "timeline_events_dropped", "peer_flow_correlation_attempts_dropped" };
    Json out = Json::object();
    if (!summary.is_object())
        return out;
    for (auto it = summary.begin(); it != summary.end(); ++it) {
        const std::string& key = it.key();
        if (key == listKeys[0] || key == listKeys[1]) {
            // A list key that holds no array is omitted. An array whose entries all fail stays as
            // an empty array, whereas summaryOf leaves the key out.
            if (!it.value().is_array())
                continue;
            out[key] = key == listKeys[0] ? sanitizeTimeline(it.value()).entries : sanitizeCorrelationAttempts(it.value()).entries;
            continue;
        }
        const bool kept = std::any_of(std::begin(countKeys), std::end(countKeys), [&](const char* k) { return key == k; })
            || std::any_of(std::begin(kScalarKeys), std::end(kScalarKeys), [&](const char* k) { return key == k; });
        if (kept)
            out[key] = it.value();
    }
    return out;
}

QString FlowSummarySanitizer::sanitizeVersionLabel(const QString& text)
{
    // Length is measured after trimming, and one bad character refuses the whole label instead of
    // being cut out: " 1.2.3-beta " gives "1.2.3-beta", but "1.2/3" gives an empty string.
    const QString t = text.trimmed();
    if (t.isEmpty() || t.size() > 32)
        return QString();
    for (QChar c : t) {
        const bool ok = (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.') || c == QLatin1Char('_') || c == QLatin1Char('+')
            || c == QLatin1Char('-');
        if (!ok)
            return QString();
    }
    return t;
}

Json FlowSummarySanitizer::sanitizeFlowSource(const Json& source)
{
    Json out = Json::object();
    if (!source.is_object())
        return out;
    for (const char* key : { "app_version", "core_version", "platform" }) {
        const Json v = source.value(key, Json());
        if (!v.is_string())
            continue;
        const QString label = sanitizeVersionLabel(toQString(v.get<std::string>()));
        // An empty label is the refusal value of sanitizeVersionLabel, so the key is omitted
        // rather than sent blank.
        if (!label.isEmpty())
            out[key] = label.toStdString();
    }
    return out;
}

qint64 FlowSummarySanitizer::toNonNegativeInt(const Json& value)
{
    // Unsigned values are capped while still unsigned; reading them as qint64 first could make a
    // large one negative.
    if (value.is_number_unsigned())
        return qint64(std::min<std::uint64_t>(value.get<std::uint64_t>(), std::uint64_t(kMaxSafeInteger)));
    if (value.is_number_integer())
        return value.get<qint64>() >= 0 ? std::min(value.get<qint64>(), kMaxSafeInteger) : 0;
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // NaN and infinities fail the test and give 0. The cap is applied as a double, before the
        // cast, because casting an out-of-range double is undefined: 12.9 gives 12, 1e300 gives
        // 9007199254740991 and -0.5 gives 0.
        if (std::isfinite(d) && d >= 0)
            return qint64(std::min(std::trunc(d), double(kMaxSafeInteger)));
    }
    return 0;
}
