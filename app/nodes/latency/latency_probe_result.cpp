/*
 * Translates between the core's loosely typed probe document and a strictly typed result. Reading
 * unwraps text, insists on an object with a boolean ok, and then takes either the failure fields
 * or the success fields through lenient helpers. Writing uses the same keys, so a result can be
 * written in one place and parsed again in another. A failed probe is still a result; an empty
 * optional means that the document itself was unusable.
 */
#include "app/nodes/latency/latency_probe_result.h"

#include <cmath>

namespace {

// A string gives its bare content, without quotes; other values give their JSON text, so 42
// becomes "42".
QString textForm(const Json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get_ref<const std::string&>());
    return QString::fromStdString(compactJsonStd(value));
}

std::optional<QString> optionalText(const Json& document, const char* key)
{
    auto it = document.find(key);
    if (it == document.end() || it->is_null())
        return std::nullopt;
    return textForm(*it);
}

// A JSON integer, a number truncated, or a text holding an integer.
std::optional<qint64> lenientInt(const Json& document, const char* key)
{
    auto it = document.find(key);
    if (it == document.end())
        return std::nullopt;
    if (it->is_number_integer())
        return it->get<qint64>();
    if (it->is_number_float()) {
        const double value = it->get<double>();
        // Casting a double outside the range of qint64 is undefined, and the limit stays below its
        // maximum of about 9.22e18. Within it 12.9 becomes 12.
        if (!std::isfinite(value) || std::fabs(value) > 9.0e18)
            return std::nullopt;
        return static_cast<qint64>(std::trunc(value));
    }
    if (it->is_string()) {
        bool ok = false;
        // The whole text must be an integer: " 42 " gives 42, while "12.5" gives none.
        const qint64 value = QString::fromStdString(it->get_ref<const std::string&>()).trimmed().toLongLong(&ok);
        if (ok)
            return value;
    }
    return std::nullopt;
}

bool lenientBool(const Json& document, const char* key, bool absent)
{
    auto it = document.find(key);
    // The default is for a missing key only; a key that is present but null reads as false.
    if (it == document.end())
        return absent;
    if (it->is_boolean())
        return it->get<bool>();
    // The text "TRUE" counts as true, but 1 and "yes" do not.
    return textForm(*it).toLower() == u"true";
}

} // namespace

LatencyFailureKind probeFailureKind(const Json* value)
{
    if (!value || value->is_null())
        return LatencyFailureKind::unknown;
    const QString text = textForm(*value);
    if (text == u"target_unreachable")
        return LatencyFailureKind::targetUnreachable;
    if (text == u"transport_failed")
        return LatencyFailureKind::transportFailed;
    return LatencyFailureKind::unknown;
}

QString latencyFailureKindJson(LatencyFailureKind kind)
{
    // There is no default label, so a compiler can warn when a new kind is added without its text.
    switch (kind) {
    case LatencyFailureKind::targetUnreachable:
        return QStringLiteral("target_unreachable");
    case LatencyFailureKind::transportFailed:
        return QStringLiteral("transport_failed");
    case LatencyFailureKind::unknown:
        break;
    }
    return QStringLiteral("unknown");
}

LatencyProbeResult LatencyProbeResult::plainSuccess(qint64 ms)
{
    // A single time says nothing about a warm run, so warmMs stays empty and usedColdFallback
    // keeps its default of true.
    LatencyProbeResult result;
    result.ok = true;
    result.returnedMs = ms;
    result.coldMs = ms;
    return result;
}

Json LatencyProbeResult::toJson() const
{
    auto textOrNull = [](const std::optional<QString>& text) { return text ? Json(text->toStdString()) : Json(); };
    // A success writes absent optionals as null, while a failure leaves their keys out. The parser
    // reads both as none.
    if (ok)
        return Json { { "ok", true }, { "returned_ms", returnedMs }, { "cold_ms", coldMs }, { "warm_ms", warmMs ? Json(*warmMs) : Json() },
            { "target", textOrNull(target) }, { "target_label", textOrNull(targetLabel) }, { "used_fallback_target", usedFallbackTarget },
            { "used_cold_fallback", usedColdFallback } };
    Json out { { "ok", false }, { "failure_kind", latencyFailureKindJson(failureKind).toStdString() }, { "degraded", degraded } };
    if (error)
        out["error"] = error->toStdString();
    if (failureStage)
        out["failure_stage"] = failureStage->toStdString();
    return out;
}

std::optional<LatencyProbeResult> parseProbeResult(const Json& value)
{
    if (value.is_string()) {
        std::optional<Json> decoded = parseJson(value.get_ref<const std::string&>());
        // Text that decodes to text again is refused, which limits the recursion to one level.
        if (!decoded || decoded->is_string())
            return std::nullopt;
        return parseProbeResult(*decoded);
    }
    if (!value.is_object())
        return std::nullopt;
    auto ok = value.find("ok");
    // Strict, unlike the other flags, because ok decides which fields are read at all: the text
    // "true" makes the document unusable.
    if (ok == value.end() || !ok->is_boolean())
        return std::nullopt;

    LatencyProbeResult result;
    if (!ok->get<bool>()) {
        auto kind = value.find("failure_kind");
        result.failureKind = probeFailureKind(kind == value.end() ? nullptr : &*kind);
        result.degraded = lenientBool(value, "degraded", false);
        result.error = optionalText(value, "error");
        result.failureStage = optionalText(value, "failure_stage");
        return result;
    }
    const std::optional<qint64> returned = lenientInt(value, "returned_ms");
    std::optional<qint64> cold = lenientInt(value, "cold_ms");
    // A document with only returned_ms 120 gives 120 for both times.
    if (!cold)
        cold = returned;
    if (!returned || !cold || *returned < 0 || *cold < 0)
        return std::nullopt;
    result.ok = true;
    result.returnedMs = *returned;
    result.coldMs = *cold;
    result.warmMs = lenientInt(value, "warm_ms");
    result.target = optionalText(value, "target");
    result.targetLabel = optionalText(value, "target_label");
    result.usedFallbackTarget = lenientBool(value, "used_fallback_target", false);
    // A success that does not mention the flag counts as a cold fallback, matching the default of
    // the struct.
    result.usedColdFallback = lenientBool(value, "used_cold_fallback", true);
    return result;
}
