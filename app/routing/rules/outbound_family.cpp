/*
 * Parses the core's "outbound_family" section into a snapshot, keeps it as the latest, warns when
 * there are proxies but none carries UDP, and emits it. Two sources can answer the proxy
 * questions: the per-tag entries when "by_tag" is present, the plain counters otherwise. Parsing
 * is strict about types, and a throw leaves the previous snapshot in place with no signal.
 */
#include "app/routing/rules/outbound_family.h"

#include "app/log/secure_logger.h"
#include "app/routing/routing_errors.h"
#include "app/routing/rule_text.h"
#include "app/runtime/json_readers.h"

#include <cmath>

namespace {

[[noreturn]] void outboundFamilyMalformed(const char* what)
{
    throw RuleFormatError(QStringLiteral("Invalid outbound_family: ") + QLatin1String(what));
}

int countOf(const Json& family, const char* key)
{
    // An absent count is 0, but a present one that is no number throws, even the text "3";
    // fractions are cut, so 2.9 gives 2.
    const Json* v = jsonEntry(family, key);
    if (!v)
        return 0;
    if (!v->is_number())
        outboundFamilyMalformed(key);
    if (v->is_number_integer())
        return int(v->get<qint64>());
    const double d = v->get<double>();
    return std::isfinite(d) ? int(std::trunc(d)) : 0;
}

QString outboundFamilyTextOf(const Json& object, const char* key)
{
    const Json* v = jsonEntry(object, key);
    if (!v)
        return {};
    if (!v->is_string())
        outboundFamilyMalformed(key);
    return trimmedText(toQString(v->get<std::string>()));
}

} // namespace

bool OutboundFamilySnapshot::hasProxy() const
{
    // The counters matter only without "by_tag": tcp=3 then means a proxy exists, whereas an empty
    // "by_tag" list means none, whatever the counters say.
    if (!hasByTag)
        return tcp >= 1 || udp >= 1;
    for (const OutboundFamilyEntry& e : entries)
        if (e.kind == u"proxy")
            return true;
    return false;
}

bool OutboundFamilySnapshot::hasUdpProxy() const
{
    if (!hasByTag)
        return udp > 0;
    // One entry must meet both conditions; a UDP-capable entry of another kind does not count.
    for (const OutboundFamilyEntry& e : entries)
        if (e.kind == u"proxy" && e.supportsUdp)
            return true;
    return false;
}

OutboundFamilySnapshot OutboundFamilySnapshot::fromCapabilities(const Json* capabilities)
{
    OutboundFamilySnapshot s;
    const Json* family = capabilities ? jsonEntry(*capabilities, "outbound_family") : nullptr;
    // No section gives the default snapshot, whose hasByTag is true with no entries, so it reports
    // no proxy and causes no warning.
    if (!family)
        return s;
    if (!family->is_object())
        outboundFamilyMalformed("not an object");
    const Json* byTag = jsonEntry(*family, "by_tag");
    s.hasByTag = byTag != nullptr;
    if (byTag) {
        if (!byTag->is_array())
            outboundFamilyMalformed("by_tag");
        for (const Json& item : *byTag) {
            // An item that is no object is skipped, while a mistyped field inside an object
            // rejects the whole section.
            if (!item.is_object())
                continue;
            OutboundFamilyEntry e;
            e.tag = outboundFamilyTextOf(item, "tag");
            if (const Json* udp = jsonEntry(item, "supports_udp")) {
                if (!udp->is_boolean())
                    outboundFamilyMalformed("supports_udp");
                e.supportsUdp = udp->get<bool>();
            }
            // Lower-cased because the proxy checks compare with "proxy" exactly; " Proxy " becomes
            // "proxy".
            e.kind = outboundFamilyTextOf(item, "kind").toLower();
            s.entries.append(e);
        }
    }
    s.tcp = countOf(*family, "tcp");
    s.udp = countOf(*family, "udp");
    s.meta = countOf(*family, "meta");
    return s;
}

OutboundFamily::OutboundFamily(GeoCoreAccess& core)
    : m_core(core)
{
}

OutboundFamily& OutboundFamily::instance()
{
    static OutboundFamily family(processGeoCoreAccess());
    return family;
}

OutboundFamilySnapshot OutboundFamily::refresh()
{
    // An unbound core is not queried; the default snapshot then replaces the latest and is still
    // emitted.
    const std::optional<Json> caps = m_core.coreLoaded() ? m_core.queryCapabilities() : std::nullopt;
    OutboundFamilySnapshot snapshot = OutboundFamilySnapshot::fromCapabilities(caps ? &*caps : nullptr);
    m_latest = snapshot;
    // The warning needs a proxy as well, so an empty snapshot stays quiet. It is repeated on each
    // refresh while the state lasts, and the tags listed are those of all entries, not just
    // proxies.
    if (!snapshot.hasUdpProxy() && snapshot.hasProxy()) {
        QStringList tags;
        for (const OutboundFamilyEntry& e : snapshot.entries)
            tags.append(e.tag);
        appLog(QStringLiteral("[OutboundFamily] airport has no UDP-capable proxy outbound (tcp=") + QString::number(snapshot.tcp)
            + QStringLiteral(" udp=") + QString::number(snapshot.udp) + QStringLiteral(" tags=") + tags.join(QLatin1Char(','))
            + QLatin1Char(')'));
    }
    emit updated(snapshot);
    return snapshot;
}
