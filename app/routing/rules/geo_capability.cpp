/*
 * Finds out which geosite and geoip data the core has, describes it for the routing-rules request,
 * and logs rule tags that the data lacks. Capability documents come from GeoCoreAccess; the last
 * one queried is kept in m_capabilities and reused by latestCapabilities once it has a geo block.
 * A digest of the bundled geosite file stands in when the core reports no site part or has
 * deferred loading it. That digest is shared by the whole process, while the documents belong to
 * each object.
 */
#include "app/routing/rules/geo_capability.h"

#include "app/log/secure_logger.h"
#include "app/platform/crypto.h"
#include "app/routing/routing_errors.h"
#include "app/routing/rule_text.h"
#include "app/runtime/json_readers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>

namespace {

// Set by ensureBuiltinGeositeDigest or setBuiltinGeositeSha256 and seen by every GeoCapability
// object, which is why it is not a member.
std::optional<QString> g_builtinDigest;

// The pointer leads into caps, so the document has to outlive it. A temporary argument is enough
// when the result is used up within the same expression, as in loadedCategories.
const Json* geoPart(const std::optional<Json>& caps, const char* part)
{
    if (!caps)
        return nullptr;
    const Json* geo = jsonMap(jsonEntry(*caps, "geo"));
    return geo ? jsonMap(jsonEntry(*geo, part)) : nullptr;
}

bool isTrue(const Json* object, const char* key)
{
    if (!object)
        return false;
    const Json* v = jsonEntry(*object, key);
    // Only a JSON true counts; 1 or "true" is taken as false.
    return v && v->is_boolean() && v->get<bool>();
}

// A digest that is not 64 hex digits gives an empty object, so no geosite data is claimed. The one
// regex flag fills both regex keys.
Json mapForDigest(const QString& digest, bool regex)
{
    static const QRegularExpression hex64(QStringLiteral("^[a-fA-F0-9]{64}$"));
    if (!hex64.match(digest).hasMatch())
        return Json::object();
    return Json { { "geosite_sha256", toJson(digest.toLower()) }, { "geosite_regex_v1", regex }, { "regexp_v1", regex } };
}

// Names are lowered because diffPanelTags looks up lowered tags in these sets. A missing key or a
// value that is not a list gives an empty set.
QSet<QString> lowerSet(const Json* object, const char* key)
{
    QSet<QString> out;
    const Json* list = object ? jsonEntry(*object, key) : nullptr;
    if (!list || !list->is_array())
        return out;
    for (const Json& item : *list) {
        const QString t = trimmedText(jsonText(&item).value_or(QString())).toLower();
        if (!t.isEmpty())
            out.insert(t);
    }
    return out;
}

QStringList sorted(const QSet<QString>& set)
{
    // QSet has no dependable order; sorting makes equal sets give equal lists in the request.
    QStringList out(set.cbegin(), set.cend());
    std::sort(out.begin(), out.end());
    return out;
}

QString quotedFirst(const QStringList& items, int n)
{
    QStringList quoted;
    for (const QString& item : items.mid(0, n))
        quoted.append(QLatin1Char('"') + item + QLatin1Char('"'));
    return quoted.join(QStringLiteral(", "));
}

// The tag of a "geosite:" or "geoip:" entry: up to the first "@".
QString geoTag(const QString& lowered, qsizetype prefixLength)
{
    // "geosite:cn@ads" with a prefix length of 8 leaves "cn@ads", which gives "cn".
    const QString rest = lowered.mid(prefixLength);
    const qsizetype at = rest.indexOf(QLatin1Char('@'));
    return at < 0 ? rest : rest.left(at);
}

} // namespace

bool hasGeoBlock(const std::optional<Json>& capabilities)
{
    return geoPart(capabilities, "site") || geoPart(capabilities, "ip");
}

GeoCapability::GeoCapability(GeoCoreAccess& core, AssetReader asset)
    : m_core(core)
    , m_asset(std::move(asset))
{
}

GeoCapability& GeoCapability::instance()
{
    static GeoCapability capability(processGeoCoreAccess(), &GeoCapability::readBundledAsset);
    return capability;
}

std::optional<Json> GeoCapability::readCapabilities()
{
    // With the core not loaded the stored document and m_probed stay untouched, so earlier results
    // survive. A query replaces the stored document even when the new one has no geo block.
    if (!m_core.coreLoaded())
        return std::nullopt;
    m_capabilities = m_core.queryCapabilities();
    m_probed = true;
    return m_capabilities;
}

std::optional<Json> GeoCapability::latestCapabilities()
{
    // The core is asked again on each call until a document with a geo block is stored. From then
    // on that one is returned, and a later change in the core shows only after something calls
    // readCapabilities.
    if (m_probed && hasGeoBlock(m_capabilities))
        return m_capabilities;
    readCapabilities();
    // Returns the stored document, not the result of the read, so an earlier one is still given
    // while the core is not loaded.
    return m_capabilities;
}

QSet<QString> GeoCapability::loadedCategories()
{
    return lowerSet(geoPart(latestCapabilities(), "site"), "available_categories");
}

QSet<QString> GeoCapability::loadedCountries()
{
    return lowerSet(geoPart(latestCapabilities(), "ip"), "available_countries");
}

// A loaded site database is described by its own digest, with no fallback if that is malformed.
// The built-in digest serves when there is no site part or the database is deferred with a size
// above 0. For example, "loaded": false, "deferred": true and "size_bytes": 4096 lead to the
// built-in digest, while a size of 0 gives an empty object.
Json GeoCapability::siteCapabilityMap(const std::optional<Json>& capabilities, const std::optional<QString>& builtinDigest)
{
    if (const Json* site = geoPart(capabilities, "site")) {
        if (isTrue(site, "loaded")) {
            const Json* sha = jsonEntry(*site, "sha256");
            return mapForDigest(sha && sha->is_string() ? toQString(sha->get<std::string>()) : QString(), isTrue(site, "regex_v1"));
        }
        // A deferred, non-empty site database falls through to the built-in digest.
        const Json* size = jsonEntry(*site, "size_bytes");
        const bool deferred = isTrue(site, "deferred") && size && size->is_number() && size->get<double>() > 0;
        if (!deferred)
            return Json::object();
    }
    if (!builtinDigest)
        return Json::object();
    return mapForDigest(*builtinDigest, true);
}

Json GeoCapability::geoSiteCapability()
{
    // Uses the built-in digest as it stands and does not compute it; until it has been set, a
    // missing or deferred site part gives an empty object.
    return siteCapabilityMap(readCapabilities(), g_builtinDigest);
}

Json GeoCapability::routingRulesCaps()
{
    // Has to come before siteCapabilityMap, which can fall back only on a digest that is already
    // there.
    ensureBuiltinGeositeDigest();
    // Kept apart from m_capabilities because it is none while the core is not loaded. That is the
    // case in which the lists below can come from an older document, as a query would have
    // overwritten it.
    const std::optional<Json> fresh = readCapabilities();
    Json caps = siteCapabilityMap(fresh, g_builtinDigest);
    // The lists come from the fresh document, or from the last one that had geo data.
    const std::optional<Json> lists = hasGeoBlock(fresh) ? fresh : (hasGeoBlock(m_capabilities) ? m_capabilities : std::nullopt);
    const QSet<QString> categories = lowerSet(geoPart(lists, "site"), "available_categories");
    const QSet<QString> countries = lowerSet(geoPart(lists, "ip"), "available_countries");
    // These flags are sent in either case, 0 for no names and 1 for some, whereas the name lists
    // are left out when empty.
    caps["builtin_geosite_v"] = categories.isEmpty() ? 0 : 1;
    caps["builtin_geoip_v"] = countries.isEmpty() ? 0 : 1;
    caps["clash_compat"] = true;
    if (!categories.isEmpty()) {
        Json list = Json::array();
        for (const QString& c : sorted(categories))
            list.push_back(toJson(c));
        caps["available_geosite_categories"] = std::move(list);
    }
    if (!countries.isEmpty()) {
        Json list = Json::array();
        for (const QString& c : sorted(countries))
            list.push_back(toJson(c));
        caps["available_geoip_countries"] = std::move(list);
    }
    appLog(QStringLiteral("[GeoCaps] user.routing_rules caps: geosite=") + QString::number(categories.size())
        + QStringLiteral(" categories, geoip=") + QString::number(countries.size()) + QStringLiteral(" countries"));
    return caps;
}

// Works for the log alone: the snapshot is not changed and nothing is returned. If just one kind
// of geo data is loaded, each tag of the other kind is reported as missing.
void GeoCapability::diffPanelTags(const AirportRuleSnapshot& snapshot)
{
    const std::optional<Json> caps = latestCapabilities();
    if (!hasGeoBlock(caps)) {
        // The notice is written once per waiting period. The flag is cleared as soon as a geo
        // block appears, so a later loss is logged again.
        if (!m_deferralLogged) {
            appLog(QStringLiteral("[GeoCapability] kernel geo capabilities are not available yet; deferring geosite/geoip rule diff until "
                                  "zyn_setup reports geo.{site,ip}."));
            m_deferralLogged = true;
        }
        return;
    }
    m_deferralLogged = false;
    const QSet<QString> categories = lowerSet(geoPart(caps, "site"), "available_categories");
    const QSet<QString> countries = lowerSet(geoPart(caps, "ip"), "available_countries");
    // With nothing loaded every tag would be missing, so one message about the cause replaces the
    // two lists.
    if (categories.isEmpty() && countries.isEmpty()) {
        appLog(QStringLiteral("[GeoCapability] kernel geo capability block is present but no rs.bin/rd.bin categories or countries are "
                              "loaded; every panel-sent geosite:X / geoip:Y will silently no-op. Check zyn_setup(dat_dir) wiring + bundled "
                              "rs.bin/rd.bin paths."));
        return;
    }
    QStringList missingSites;
    QStringList missingCountries;
    QSet<QString> seenSites;
    QSet<QString> seenCountries;
    for (const QStringList* list : snapshot.lists()) {
        for (const QString& entry : *list) {
            const QString lowered = trimmedText(entry).toLower();
            if (lowered.startsWith(QStringLiteral("geosite:"))) {
                const QString tag = geoTag(lowered, 8);
                // The set keeps repeats out and the list keeps the order of first use for the
                // samples. "geosite:cn" and "GEOSITE:CN@ads" both give "cn" and are counted once.
                if (!categories.contains(tag) && !seenSites.contains(tag)) {
                    seenSites.insert(tag);
                    missingSites.append(tag);
                }
            } else if (lowered.startsWith(QStringLiteral("geoip:"))) {
                const QString tag = geoTag(lowered, 6);
                if (!countries.contains(tag) && !seenCountries.contains(tag)) {
                    seenCountries.insert(tag);
                    missingCountries.append(tag);
                }
            }
        }
    }
    // The count covers all distinct missing tags; the samples stop at eight to bound the length of
    // the line.
    if (!missingSites.isEmpty())
        appLog(QStringLiteral("[GeoCapability] panel referenced ") + QString::number(missingSites.size())
            + QStringLiteral(" geosite: tags missing from loaded rs.bin/geosite data (will silently no-op at runtime). Samples: ")
            + quotedFirst(missingSites, 8) + QStringLiteral(". Loaded: ") + QString::number(categories.size())
            + QStringLiteral(" categories. Tell panel ops to either expand these tags into explicit domain lists, or update the airport's "
                             "bundled rule set."));
    if (!missingCountries.isEmpty())
        appLog(QStringLiteral("[GeoCapability] panel referenced ") + QString::number(missingCountries.size())
            + QStringLiteral(" geoip: tags missing from loaded rd.bin/geoip data. Samples: ") + quotedFirst(missingCountries, 8)
            + QStringLiteral(". Loaded: ") + QString::number(countries.size()) + QStringLiteral(" countries."));
}

void GeoCapability::ensureBuiltinGeositeDigest()
{
    if (g_builtinDigest || m_builtinDigestTried)
        return;
    // Set before the attempt, so after a failed or empty read this object does not open the file
    // again.
    m_builtinDigestTried = true;
    try {
        const std::optional<QByteArray> bytes = m_asset ? m_asset() : std::nullopt;
        if (!bytes || bytes->isEmpty())
            return;
        const QString digest = Crypto::hex(Crypto::sha256(*bytes));
        g_builtinDigest = digest;
        appLog(QStringLiteral("[GeoCapability] bundled geosite snapshot named: sha256=") + digest.left(12) + QStringLiteral(" bytes=")
            + QString::number(bytes->size()));
    } catch (...) {
        appLog(QStringLiteral("[GeoCapability] bundled geosite snapshot unavailable: ") + routingErrorText(std::current_exception()));
    }
}

std::optional<QString> GeoCapability::builtinGeositeSha256()
{
    return g_builtinDigest;
}

void GeoCapability::setBuiltinGeositeSha256(std::optional<QString> digest)
{
    // None clears the digest. An object that has already tried the bundled file will not compute
    // it anew.
    g_builtinDigest = std::move(digest);
}

std::optional<QByteArray> GeoCapability::readBundledAsset()
{
    // The path starts at the executable's directory, so the working directory has no influence. An
    // unreadable file throws, and ensureBuiltinGeositeDigest catches that when this is its reader.
    const QString path = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data/ui_assets/assets/bin/rs.bin"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw AppError(
            QStringLiteral("asset_unreadable"), QStringLiteral("cannot read ") + path + QStringLiteral(": ") + file.errorString());
    return file.readAll();
}
