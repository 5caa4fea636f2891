#pragma once

// Watches the core's geographic data: one log line per change of what it reports, whether
// the IP and site databases and the categories the China-direct tier needs are loaded.
//
// Threads: main thread only. changed is emitted synchronously from check() after each new
// observation, never for a repeat.

#include "app/runtime/json.h"

#include <QObject>
#include <QStringList>

#include <optional>

struct GeoCapabilityDiff {
    bool ipLoaded = false;
    bool siteLoaded = false;
    int countryCount = 0;
    int categoryCount = 0;
    QStringList categories; // in the core's order
    QStringList missingRequired;

    bool hasIssue() const { return !ipLoaded || !siteLoaded || !missingRequired.isEmpty(); }
    bool operator==(const GeoCapabilityDiff&) const = default;
};

class GeoDiag : public QObject {
    Q_OBJECT
public:
    static GeoDiag& instance();

    // The core service hands every fresh capabilities document here.
    void check(const Json& capabilities);
    const std::optional<GeoCapabilityDiff>& lastObservation() const { return m_last; }

    static GeoCapabilityDiff observe(const Json& geo);

signals:
    void changed(const GeoCapabilityDiff& observation);

private:
    std::optional<GeoCapabilityDiff> m_last;
};
