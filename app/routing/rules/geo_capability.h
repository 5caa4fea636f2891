#pragma once

// The core's geographic databases as the routing rules need them: the geosite capability
// that routing-rule requests carry so the service sends rules the core can match, the
// loaded categories and countries, the once-per-stretch log of missing geo data, and the
// digest of the site database delivered with the application.
//
// Threads: main thread only.

#include "app/routing/rules/airport_rule_snapshot.h"
#include "app/routing/rules/geo_core_access.h"

#include <QSet>

#include <functional>
#include <optional>

class GeoCapability {
public:
    // Reads the application's copy of the site database; none when it has no content.
    // Throws when it cannot be read.
    using AssetReader = std::function<std::optional<QByteArray>()>;

    GeoCapability(GeoCoreAccess& core, AssetReader asset);
    // Over processGeoCoreAccess() and the bundled asset.
    static GeoCapability& instance();

    // The capabilities read afresh while the core is bound; none (and no change) otherwise.
    std::optional<Json> readCapabilities();
    // The last document when it carried geo data, else a fresh read.
    std::optional<Json> latestCapabilities();
    QSet<QString> loadedCategories();
    QSet<QString> loadedCountries();

    // {"geosite_sha256", "geosite_regex_v1", "regexp_v1"} for a fresh read, or empty.
    Json geoSiteCapability();
    // The "caps" object of "user.routing_rules"; logs the "[GeoCaps]" line.
    Json routingRulesCaps();

    // Logs the geo tags of the snapshot that the running core has not loaded.
    void diffPanelTags(const AirportRuleSnapshot& snapshot);

    // Computes the digest of the bundled site database once per process, unless it is known.
    void ensureBuiltinGeositeDigest();

    // The SHA-256 of the bundled site database (lower-case hex); set by the core's
    // data-directory preparation or computed from the asset.
    static std::optional<QString> builtinGeositeSha256();
    static void setBuiltinGeositeSha256(std::optional<QString> digest);

    // The map for a capabilities document and a built-in digest (either may be absent).
    static Json siteCapabilityMap(const std::optional<Json>& capabilities, const std::optional<QString>& builtinDigest);
    // The default asset: "assets/bin/rs.bin" of the application's data folder.
    static std::optional<QByteArray> readBundledAsset();

private:
    GeoCoreAccess& m_core;
    AssetReader m_asset;
    std::optional<Json> m_capabilities;
    bool m_probed = false;
    bool m_deferralLogged = false;
    bool m_builtinDigestTried = false;
};

// Whether a capabilities document holds a "geo" object with a "site" or "ip" object.
bool hasGeoBlock(const std::optional<Json>& capabilities);
