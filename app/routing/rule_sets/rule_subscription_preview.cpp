/*
 * Reads the service's preview of a rule-set URL into a value, and compares its parsed total with
 * its count of entries without an action to tell whether a default action is needed.
 */
#include "app/routing/rule_sets/rule_subscription_preview.h"

#include "app/routing/routing_errors.h"
#include "app/routing/rule_text.h"
#include "app/runtime/json_readers.h"

#include <cmath>

namespace {

qint64 integerOf(const Json& object, const char* key)
{
    const Json* v = jsonEntry(object, key);
    if (!v)
        return 0;
    if (v->is_number_integer())
        return v->get<qint64>();
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // The bound keeps the value inside qint64, which ends near 9.22e18; casting a larger
        // double is undefined, so 1e19 gives 0.
        return std::isfinite(d) && std::abs(d) < 9.0e18 ? qint64(std::trunc(d)) : 0;
    }
    return 0;
}

} // namespace

RuleSubscriptionPreview RuleSubscriptionPreview::fromJson(const Json& object)
{
    if (!object.is_object())
        throw RuleFormatError(QStringLiteral("Invalid rule subscription preview: not an object"));
    RuleSubscriptionPreview p;
    p.previewId = jsonTrimmedText(jsonEntry(object, "preview_id")).value_or(QString());
    const Json* format = jsonEntry(object, "format");
    // Consulted only when "format" is absent; a "format" that cannot be recognised does not fall
    // through to it.
    if (!format)
        format = jsonEntry(object, "source_format");
    p.format = parseRuleSubscriptionFormat(jsonText(format));
    p.totalEntries = integerOf(object, "total_entries");
    p.actionBreakdown = RuleActionBreakdown::fromJson(jsonEntry(object, "action_breakdown"));
    p.sizeBytes = integerOf(object, "size_bytes");
    const Json* truncated = jsonEntry(object, "truncated");
    p.truncated = truncated && truncated->is_boolean() && truncated->get<bool>();
    const std::optional<QString> recommended = jsonText(jsonEntry(object, "recommended_default_action"));
    // Empty text counts as no recommendation, so the field stays unset.
    if (recommended && !recommended->isEmpty())
        p.recommendedDefaultAction = parseRuleSubscriptionAction(recommended);
    return p;
}

PreviewActionMode RuleSubscriptionPreview::actionMode() const
{
    // Tested first, so a preview of 0 entries gives allHaveActions although the next test would
    // hold too. With 10 entries, 4 of them unspecified, the result is mixed.
    if (actionBreakdown.unspecified == 0)
        return PreviewActionMode::allHaveActions;
    if (actionBreakdown.unspecified == totalEntries)
        return PreviewActionMode::allNeedDefault;
    return PreviewActionMode::mixed;
}
