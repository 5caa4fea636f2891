/*
 * Answers lookups of site and address categories from two fixed tables built into the program.
 * Each table is a function-local static, created on first use and not changed afterwards, and the
 * lookups return copies that the caller may alter. Names must match exactly, including case, and
 * an unknown name gives an empty list, not an error.
 */
#include "geo_database.h"

#include <map>

namespace zyn {

namespace {
const std::map<std::string, std::vector<std::string>>& sites()
{
    static const std::map<std::string, std::vector<std::string>> db = {
        { "cn", { "domain:cn", "domain:example-cn.test" } },
        { "apple-cn", { "domain:apple-cn.test" } },
        { "google-cn", { "domain:google-cn.test" } },
        { "tld-cn", { "domain:cn" } },
        { "category-games@cn", { "domain:games-cn.test" } },
        { "category-ads-all", { "domain:ads.test", "full:tracker.localhost", "domain:doubleclick.test" } },
        { "geolocation-!cn", { "domain:example.com" } },
        { "private", { "full:localhost", "domain:localhost" } },
    };
    return db;
}

const std::map<std::string, std::vector<std::string>>& ips()
{
    static const std::map<std::string, std::vector<std::string>> db = {
        { "cn", { "1.0.1.0/24", "127.0.3.0/24" } },
        { "us", { "8.8.8.0/24" } },
        { "private", { "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "::1/128", "fc00::/7", "fe80::/10" } },
    };
    return db;
}
} // namespace

const GeoDatabase& GeoDatabase::instance()
{
    static const GeoDatabase db;
    return db;
}

std::vector<std::string> GeoDatabase::siteCategory(const std::string& name) const
{
    auto it = sites().find(name);
    return it == sites().end() ? std::vector<std::string> {} : it->second;
}

std::vector<std::string> GeoDatabase::ipCategory(const std::string& code) const
{
    auto it = ips().find(code);
    return it == ips().end() ? std::vector<std::string> {} : it->second;
}

std::vector<std::string> GeoDatabase::siteCategories() const
{
    std::vector<std::string> out;
    // The map is sorted by key, so the names come out in the same order on each call.
    for (const auto& [k, v] : sites())
        out.push_back(k);
    return out;
}

size_t GeoDatabase::countryCount() const
{
    // Counted from the filtered list, so "private" is left out and the result is 2 for "cn" and
    // "us".
    return countries().size();
}

std::vector<std::string> GeoDatabase::countries() const
{
    std::vector<std::string> out;
    for (const auto& [k, v] : ips())
        if (k != "private")
            out.push_back(k);
    return out;
}

} // namespace zyn
