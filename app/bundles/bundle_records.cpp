/*
 * Turns loosely typed JSON into checked values, in two groups: predicates over a single envelope
 * and a parser for a whole fetch reply. Both read numbers through bundleInteger, so ranges are
 * handled the same way throughout, and the envelope readers share a member lookup that tolerates a
 * value that is not an object. Nothing here keeps state. The reply parser drops bad parts one by
 * one, but takes the kill-switch state inside the reply whole or not at all.
 */
#include "app/bundles/bundle_records.h"

#include <cmath>

std::optional<qint64> bundleInteger(const Json& value)
{
    // The unsigned test has to come first, because is_number_integer() is also true for unsigned
    // values: 18446744073709551615 would be read as -1 there, while here it is clamped to
    // 9223372036854775807.
    if (value.is_number_unsigned()) {
        const quint64 v = value.get<quint64>();
        return v > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max() : qint64(v);
    }
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // The bound lies just under 2^63 (about 9.223e18), so the cast below cannot overflow.
        // Truncation goes towards zero: 2.9 gives 2 and -2.9 gives -2.
        if (!std::isfinite(v) || std::fabs(v) >= 9.2e18)
            return std::nullopt;
        return qint64(std::trunc(v));
    }
    return std::nullopt;
}

namespace BundleEnvelope {

namespace {

// The result points into object, so it is valid only while object lives and is not changed.
const Json* bundleRecordsMember(const Json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<QString> bundleRecordsTextMember(const Json& object, const char* key)
{
    const Json* value = bundleRecordsMember(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return toQString(value->get<std::string>());
}

} // namespace

bool isEngagedKillSwitch(const Json& envelope)
{
    if (kind(envelope) != QStringLiteral("kill_switch"))
        return false;
    const Json* payload = bundleRecordsMember(envelope, "payload");
    if (!payload || !payload->is_object())
        return false;
    const Json* engaged = bundleRecordsMember(*payload, "engaged");
    return engaged && engaged->is_boolean() && engaged->get<bool>();
}

bool isCurrent(const Json& envelope, qint64 nowSeconds)
{
    // A switch is judged by its engaged flag alone; an "expires_at" in the past does not end it.
    if (kind(envelope) == QStringLiteral("kill_switch"))
        return isEngagedKillSwitch(envelope);
    const Json* expires = bundleRecordsMember(envelope, "expires_at");
    if (!expires)
        return true;
    const std::optional<qint64> at = bundleInteger(*expires);
    // The expiry second itself is already too late: with "expires_at" 100 the envelope is current
    // at 99 and no longer at 100.
    return !at || nowSeconds < *at;
}

std::optional<QString> bundleId(const Json& envelope)
{
    return bundleRecordsTextMember(envelope, "bundle_id");
}

std::optional<QString> kind(const Json& envelope)
{
    return bundleRecordsTextMember(envelope, "payload_kind");
}

std::optional<qint64> sequence(const Json& envelope)
{
    const Json* value = bundleRecordsMember(envelope, "sequence");
    if (!value)
        return std::nullopt;
    const std::optional<qint64> n = bundleInteger(*value);
    // The sign is tested after truncation, so -0.5 counts as 0 and is accepted, while -1 is
    // rejected.
    if (!n || *n < 0)
        return std::nullopt;
    return n;
}

qint64 sortSequence(const Json& envelope)
{
    return sequence(envelope).value_or(0);
}

} // namespace BundleEnvelope

namespace {

// Expects result to be an object, which fromJson checks before the call.
std::optional<KillSwitchState> killSwitchStateOf(const Json& result)
{
    const auto it = result.find("kill_switch_state");
    if (it == result.end() || !it->is_object())
        return std::nullopt;
    const Json& s = *it;
    const auto authoritative = s.find("authoritative");
    const auto engaged = s.find("engaged");
    const auto scopes = s.find("evaluated_scopes");
    if (authoritative == s.end() || !authoritative->is_boolean() || !authoritative->get<bool>())
        return std::nullopt;
    if (engaged == s.end() || !engaged->is_boolean())
        return std::nullopt;
    if (scopes == s.end() || !scopes->is_array() || scopes->empty())
        return std::nullopt;
    KillSwitchState state;
    state.engaged = engaged->get<bool>();
    for (const Json& scope : *scopes) {
        // A single scope that is not text rejects the whole state, so a partly read scope list is
        // never reported as authoritative.
        if (!scope.is_string())
            return std::nullopt;
        state.evaluatedScopes.insert(toQString(scope.get<std::string>()));
    }
    return state;
}

} // namespace

BundleFetchReply BundleFetchReply::fromJson(const Json& result, qint64 sentSinceSeq)
{
    if (!result.is_object())
        throw BundleException(QStringLiteral("bundle fetch result is not an object"));
    BundleFetchReply reply;
    if (const auto it = result.find("envelopes"); it != result.end() && it->is_array()) {
        for (const Json& item : *it)
            if (item.is_object())
                reply.envelopes.append(item);
    }
    reply.nextSinceSeq = sentSinceSeq;
    // A missing or unreadable cursor leaves the one that was sent, so the position does not fall
    // back to 0.
    if (const auto it = result.find("next_since_seq"); it != result.end())
        reply.nextSinceSeq = bundleInteger(*it).value_or(sentSinceSeq);
    if (const auto it = result.find("next_since_sequence"); it != result.end() && it->is_object()) {
        for (const auto& [key, value] : it->items()) {
            const std::optional<qint64> n = bundleInteger(value);
            // Entries with an empty key or a negative number are left out; the others in the same
            // object still count.
            if (!key.empty() && n && *n >= 0)
                reply.nextSinceSequence.insert(toQString(key), *n);
        }
    }
    if (const auto it = result.find("skipped"); it != result.end() && it->is_array()) {
        for (const Json& item : *it) {
            if (!item.is_object())
                continue;
            const auto kind = item.find("payload_kind");
            if (kind != item.end() && kind->is_string())
                reply.skipped.insert(toQString(kind->get<std::string>()));
        }
    }
    reply.killSwitchState = killSwitchStateOf(result);
    return reply;
}
