#pragma once

#include "core_config.h"

#include <string>
#include <vector>

namespace zyn {

// The small geographic database bundled with the development core: a handful of test
// categories, enough for "geosite:" and "geoip:" rules to match something real.
struct GeoDatabase {
    static const GeoDatabase& instance();
    // Entries of a site category in rule syntax ("domain:", "full:"); empty when unknown.
    std::vector<std::string> siteCategory(const std::string& name) const;
    std::vector<std::string> ipCategory(const std::string& code) const;
    std::vector<std::string> siteCategories() const;
    size_t countryCount() const;
    std::vector<std::string> countries() const; // the IP categories that are countries
};

} // namespace zyn
