#include "devservice/rule_source_parser.h"
#include "devservice/operation_helpers.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

namespace devservice {

namespace {

std::vector<std::string> splitComma(const std::string& s)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, ','))
        parts.push_back(trim(part));
    return parts;
}

bool isIpRange(const std::string& v)
{
    return !v.empty()
        && std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isxdigit(c) || c == '.' || c == ':' || c == '/'; })
        && (v.find('.') != std::string::npos || v.find(':') != std::string::npos)
        && std::any_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool isDomain(const std::string& v)
{
    return v.find('.') != std::string::npos && v.front() != '.' && v.back() != '.'
        && std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; });
}

// The action a classical line ends with, skipping "no-resolve".
std::string actionOf(const std::vector<std::string>& parts)
{
    for (size_t i = parts.size(); i-- > 2;) {
        const std::string p = upper(parts[i]);
        if (p == "NO-RESOLVE")
            continue;
        if (p == "DIRECT")
            return "direct";
        if (p == "PROXY")
            return "proxy";
        if (p == "REJECT" || p == "BLOCK")
            return "block";
        return "";
    }
    return "";
}

// The service's host for a classical rule, or empty when the type is not one it keeps.
std::string classicalHost(const std::string& type, const std::string& value)
{
    if (value.empty())
        return "";
    if (type == "DOMAIN")
        return isDomain(lower(value)) ? "full:" + lower(value) : "";
    if (type == "DOMAIN-SUFFIX")
        return isDomain(lower(value)) ? "domain:" + lower(value) : "";
    if (type == "DOMAIN-KEYWORD")
        return "keyword:" + lower(value);
    if (type == "IP-CIDR" || type == "IP-CIDR6")
        return isIpRange(value) ? value : "";
    if (type == "GEOIP")
        return "geoip:" + lower(value);
    return "";
}

std::string unquote(std::string s)
{
    if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front())
        s = trim(s.substr(1, s.size() - 2));
    return s;
}

} // namespace

std::optional<ParsedRuleSource> parseRuleSource(const std::string& text)
{
    ParsedRuleSource out;
    bool clash = false;
    bool classical = false;
    std::set<std::string> seen;
    std::istringstream in(text);
    std::string raw;
    while (std::getline(in, raw)) {
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';' || line.rfind("//", 0) == 0)
            continue;
        if (line == "payload:") {
            clash = true;
            continue;
        }
        if (line[0] == '-')
            line = unquote(trim(line.substr(1)));
        ParsedRuleSource::Item item;
        if (line.find(',') != std::string::npos) {
            const std::vector<std::string> parts = splitComma(line);
            item.host = classicalHost(upper(parts[0]), parts.size() > 1 ? parts[1] : std::string());
            item.action = actionOf(parts);
            classical = true;
        } else {
            std::string host = lower(line);
            for (const char* lead : { "+.", "*.", "." })
                if (host.rfind(lead, 0) == 0)
                    host = host.substr(std::string(lead).size());
            if (isIpRange(host))
                item.host = host;
            else if (isDomain(host))
                item.host = "domain:" + host;
        }
        if (item.host.empty() || !seen.insert(item.host).second)
            continue;
        out.entries.push_back(std::move(item));
    }
    if (out.entries.empty())
        return std::nullopt;
    out.format = clash ? "clash_provider" : classical ? "surge" : "domain_list";
    return out;
}

} // namespace devservice
