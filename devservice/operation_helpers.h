#pragma once

// What the operation families share: the encrypted query routes, the refusal they answer
// with and the reading of their text parameters.

#include <algorithm>
#include <cctype>
#include <string>

#include "devservice/operation_registry.h"

namespace devservice {

inline constexpr const char* kQuery = "/api/v3/client/query";
inline constexpr const char* kPreAuth = "/api/v3/client/pre-auth/query";
inline constexpr int kBadParamsCode = 4001;

inline OperationResult refuse(int code, std::string message)
{
    return OperationResult { code, std::move(message), nullptr };
}

// The text parameter key; empty when it is missing or not text.
inline std::string textParam(const Json& params, const char* key)
{
    auto it = params.find(key);
    return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

inline std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// s without leading and trailing blanks and line ends.
inline std::string trim(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\r\n");
    const size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Percent-encoding of a query value: unreserved characters pass, every other byte is %XX.
inline std::string percentEncode(const std::string& text)
{
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace devservice
