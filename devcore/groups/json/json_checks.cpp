#include "devcore/groups/json/json_checks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <regex>
#include <set>

namespace devcore {

bool hasExactKeys(const Json& object, std::initializer_list<std::string_view> keys)
{
    if (!object.is_object() || object.size() != keys.size())
        return false;
    for (auto key : keys) {
        if (!object.contains(std::string(key)))
            return false;
    }
    return true;
}

bool isSafePositiveInteger(const Json& value)
{
    if (value.is_number_unsigned())
        return value.get<uint64_t>() >= 1 && value.get<uint64_t>() <= uint64_t(kMaxSafeInteger);
    if (value.is_number_integer())
        return value.get<int64_t>() >= 1 && value.get<int64_t>() <= kMaxSafeInteger;
    return false;
}

bool isLowerHex64(std::string_view text)
{
    return text.size() == 64
        && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

static bool hasPrefixedHex(const Json& value, std::string_view prefix)
{
    if (!value.is_string())
        return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == prefix.size() + 64 && std::string_view(text).substr(0, prefix.size()) == prefix
        && isLowerHex64(std::string_view(text).substr(prefix.size()));
}

bool isScopeId(const Json& value)
{
    return hasPrefixedHex(value, "sha256:");
}

bool isConfigFingerprint(const Json& value)
{
    return hasPrefixedHex(value, "hmac-sha256:");
}

bool isOperationId(const Json& value)
{
    if (!value.is_string())
        return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > 128)
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == ':' || c == '-';
    });
}

bool withinJsonDepth(std::string_view text, int maxDepth)
{
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

Json parseJsonText(std::string_view text)
{
    if (!withinJsonDepth(text))
        return Json(Json::value_t::discarded);
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

std::string compactText(const Json& value)
{
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string canonicalText(const Json& value)
{
    // nlohmann::json (not ordered) keeps object keys sorted.
    nlohmann::json sorted = nlohmann::json::parse(compactText(value));
    return sorted.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

bool isIpv4Address(std::string_view text)
{
    if (text.empty() || text.size() > 15)
        return false;
    std::string copy(text);
    in_addr addr {};
    if (inet_pton(AF_INET, copy.c_str(), &addr) != 1)
        return false;
    char back[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, back, sizeof back);
    return copy == back;
}

} // namespace devcore
