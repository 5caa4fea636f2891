/*
 * Turns the "geo" part of a capabilities document into an observation, and logs and emits it only
 * when it differs from the last one kept. The check first extracts the observation, then compares
 * it with the stored one, and only then words the log line, as an issue or as ok. Reading is
 * tolerant throughout: a missing or mistyped field becomes false or 0.
 */
#include "app/routing/rules/geo_diag.h"

#include "app/log/secure_logger.h"
#include "app/routing/rule_text.h"
#include "app/runtime/json_readers.h"

#include <QSet>

#include <cmath>

namespace {

// The type is tested before the read because get<bool> throws on another type; a 1 or the text
// "true" therefore counts as false.
bool isTrue(const Json& object, const char* key)
{
    const Json* v = jsonEntry(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

// An integer as is, another number truncated, a decimal text parsed, anything else 0.
int lenientCount(const Json& object, const char* key)
{
    // For example 12.9 gives 12, the text " 42 " gives 42, and the text "4.5" gives 0 because
    // toInt rejects it.
    const Json* v = jsonEntry(object, key);
    if (!v)
        return 0;
    if (v->is_number_integer())
        return int(v->get<qint64>());
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // Infinity and NaN have no int value and converting them is undefined, so they become 0
        // first.
        return std::isfinite(d) ? int(std::trunc(d)) : 0;
    }
    if (v->is_string()) {
        bool ok = false;
        const int n = trimmedText(toQString(v->get<std::string>())).toInt(&ok);
        return ok ? n : 0;
    }
    return 0;
}

} // namespace

GeoDiag& GeoDiag::instance()
{
    static GeoDiag diag;
    return diag;
}

bool GeoDiag::hasIssue(const GeoCapabilityDiff& d)
{
    return !d.ipLoaded || !d.siteLoaded || !d.missingCategories.isEmpty();
}

GeoCapabilityDiff GeoDiag::observe(const Json& geo)
{
    // Stands in for an absent "ip" or "site" part, which then reads as not loaded with count 0;
    // static, so the references below stay valid.
    static const Json empty = Json::object();
    const Json* ipPart = jsonMap(jsonEntry(geo, "ip"));
    const Json* sitePart = jsonMap(jsonEntry(geo, "site"));
    const Json& ip = ipPart ? *ipPart : empty;
    const Json& site = sitePart ? *sitePart : empty;
    GeoCapabilityDiff d;
    QSet<QString> lowered;
    if (const Json* list = jsonEntry(site, "available_categories"); list && list->is_array()) {
        for (const Json& item : *list) {
            const QString text = jsonText(&item).value_or(QStringLiteral("null"));
            d.availableCategories.append(text);
            // Matching ignores case through this lowered set, so "CN" satisfies "cn", while the
            // list keeps the core's spelling.
            lowered.insert(text.toLower());
        }
    }
    for (const char* required : { "cn", "apple-cn", "google-cn", "tld-cn", "category-games@cn" })
        if (!lowered.contains(QLatin1String(required)))
            d.missingCategories.append(QLatin1String(required));
    d.ipLoaded = isTrue(ip, "loaded");
    d.siteLoaded = isTrue(site, "loaded");
    d.countryCount = lenientCount(ip, "country_count");
    d.categoryCount = lenientCount(site, "category_count");
    return d;
}

void GeoDiag::check(const Json& capabilities)
{
    const Json* geo = capabilities.is_object() ? jsonMap(jsonEntry(capabilities, "geo")) : nullptr;
    if (!geo)
        return;
    const GeoCapabilityDiff d = observe(*geo);
    // A document without "geo" returned above and left m_last alone, so the same data arriving
    // after it is still a repeat.
    if (m_last && *m_last == d)
        return;
    // Stored before the signal, so a slot that reads lastObservation() gets the new value.
    m_last = d;
    const QString counts = QStringLiteral("rd_countries=") + QString::number(d.countryCount) + QStringLiteral(", rs_categories=")
        + QString::number(d.categoryCount);
    if (hasIssue(d)) {
        QStringList problems;
        if (!d.ipLoaded)
            problems.append(QStringLiteral("rd.bin not loaded"));
        if (!d.siteLoaded)
            problems.append(QStringLiteral("rs.bin not loaded"));
        if (!d.missingCategories.isEmpty())
            problems.append(QStringLiteral("missing categories=") + d.missingCategories.join(QLatin1Char(',')));
        appLog(
            QStringLiteral("[GeoDiag] ISSUE: ") + problems.join(QStringLiteral("; ")) + QStringLiteral(" (") + counts + QLatin1Char(')'));
    } else {
        appLog(QStringLiteral("[GeoDiag] ok: ") + counts);
    }
    emit changed(d);
}
