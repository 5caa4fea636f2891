// Small validators shared by the groups' request readers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace devcore {

using Json = nlohmann::ordered_json;

constexpr int64_t kMaxSafeInteger = 9007199254740991; // 2^53 - 1

// The object's key set is exactly the given one.
bool hasExactKeys(const Json& object, std::initializer_list<std::string_view> keys);

// An integer (not a float, not a bool) from 1 to 2^53 - 1.
bool isSafePositiveInteger(const Json& value);

// 64 lower-case hexadecimal digits.
bool isLowerHex64(std::string_view text);

// "sha256:" or "hmac-sha256:" followed by 64 lower-case hex digits.
bool isScopeId(const Json& value);
bool isConfigFingerprint(const Json& value);

// 1 to 128 characters of [A-Za-z0-9_.:-].
bool isOperationId(const Json& value);

// Deepest nesting of arrays and objects any document handed to the core may have. Copying,
// comparing and writing JSON recurse once per level, so a deeper document is refused before
// anything walks it.
constexpr int kMaxJsonDepth = 64;

// Whether the text nests arrays and objects at most maxDepth deep (strings are skipped).
bool withinJsonDepth(std::string_view text, int maxDepth = kMaxJsonDepth);

// Parses text as JSON without throwing; a discarded value on failure or past kMaxJsonDepth.
Json parseJsonText(std::string_view text);

// Compact text in the object's own key order.
std::string compactText(const Json& value);

// Compact text with object keys sorted, for digests that must not depend on key order.
std::string canonicalText(const Json& value);

// An IPv4 address in dotted form (no leading zeros, four parts).
bool isIpv4Address(std::string_view text);

} // namespace devcore
