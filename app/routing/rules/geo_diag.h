#pragma once

// Watches the core's geographic data: one log line per change of what it reports, whether
// the IP and site databases and the categories the China-direct tier needs are loaded.
//
// Threads: main thread only. changed is emitted synchronously from check() after each new
// observation, never for a repeat.

#include "app/core/geo_capability_diff.h"
#include "app/runtime/json.h"

#include <QObject>
#include <QStringList>

#include <optional>

class GeoDiag : public QObject {
    Q_OBJECT
public:
    static GeoDiag& instance();

    // The core service hands every fresh capabilities document here.
    void check(const Json& capabilities);
    const std::optional<GeoCapabilityDiff>& lastObservation() const { return m_last; }

    // availableCategories in the core's order; missingCategories the China-direct ones absent.
    static GeoCapabilityDiff observe(const Json& geo);
    // A database not loaded or a required category missing.
    static bool hasIssue(const GeoCapabilityDiff& observation);

signals:
    void changed(const GeoCapabilityDiff& observation);

private:
    std::optional<GeoCapabilityDiff> m_last;
};
