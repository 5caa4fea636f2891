#pragma once

// One observation of the core's geographic databases. GeoDiag writes its line only when a
// new observation is unequal to the last one. Its hash looks only at the list sizes.

#include <QString>
#include <QStringList>

struct GeoCapabilityDiff {
    bool ipLoaded = false;
    bool siteLoaded = false;
    qint64 countryCount = 0;
    qint64 categoryCount = 0;
    QStringList availableCategories;
    QStringList missingCategories;

    bool operator==(const GeoCapabilityDiff&) const = default;
    size_t hash() const;
};
