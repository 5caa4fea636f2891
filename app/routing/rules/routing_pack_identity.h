#pragma once

// What was downloaded for the pack in force, kept beside the binary cache as
// "routing_rules.bin.meta.json", so an unchanged manifest skips the body download.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

struct RoutingPackIdentity {
    QString airportId; // trimmed, non-empty
    QString manifestVersion; // trimmed, non-empty: the manifest's "version"
    QString packVersion; // the version found inside the downloaded pack
    QString url; // non-empty: where the body came from
    std::optional<QString> sha256; // lower-case hex, as the manifest announced it
    std::optional<QString> etag; // of the last download

    // None when "airport_id", "manifest_version" or "url" is missing or blank.
    static std::optional<RoutingPackIdentity> fromJson(const Json& object);
    // "airport_id", "manifest_version", "pack_version", "url" always; "sha256" and "etag" when set.
    Json toJson() const;

    bool operator==(const RoutingPackIdentity&) const = default;
};
