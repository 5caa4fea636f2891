/*
 * Hashes an observation cheaply; lists of equal length with different entries collide, and
 * operator== tells them apart.
 */
#include "app/core/geo_capability_diff.h"

#include "app/core/status_record_fields.h"

size_t GeoCapabilityDiff::hash() const
{
    return StatusRecordFields::hashAll(
        ipLoaded, siteLoaded, countryCount, categoryCount, qint64(availableCategories.size()), qint64(missingCategories.size()));
}
