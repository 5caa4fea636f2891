#pragma once

#include <cctype>
#include <nlohmann/json.hpp>
#include <string>

namespace zyn {

// ASCII lower case, for host and header names; other bytes pass unchanged.
inline std::string lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The string member key of obj; empty when obj is no object or the member no string.
inline std::string text(const nlohmann::json& obj, const char* key)
{
    if (!obj.is_object())
        return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string {};
}

} // namespace zyn
