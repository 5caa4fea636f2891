#pragma once

// Byte layouts shared with the client: the sealed envelope, its signature transcript and
// the key-refresh transcript. The known-answer vectors in tests/vectors/service/ pin them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "devservice/service_crypto.h"

namespace devservice {

using Json = nlohmann::ordered_json;

// 30 ASCII bytes, followed by one 0x00 byte in the transcript.
inline constexpr std::string_view kRefreshTranscriptLabel = "tarnwell.v3.client-key-refresh";
// Three lower-case letters and "_": what every refresh credential begins with.
inline constexpr std::string_view kRefreshCredentialPrefix = "vrc_";
inline constexpr int64_t kFreshnessWindowSeconds = 300;

// UTF-8 bytes of the lower-case hex SHA-256 of the session key.
std::string envelopeHmacKey(std::string_view sessionKey);
// Lower-case hex HMAC-SHA256 over e + i + g + decimal timestamp.
std::string envelopeSignature(std::string_view sessionKey, std::string_view e, std::string_view i, std::string_view g, int64_t timestamp);

// {"encrypted_data","iv","tag","timestamp","signature"} in that order.
Json sealEnvelope(std::string_view sessionKey, std::string_view plaintext, std::string_view nonce, int64_t timestamp);

enum class EnvelopeFault {
    none,
    malformed, // fields missing or of the wrong type, bad base64, bad lengths
    stale, // timestamp outside the freshness window
    badSignature, // signature missing, not hex, or not matching
    undecryptable, // GCM tag check failed
};

struct OpenedEnvelope {
    EnvelopeFault fault = EnvelopeFault::none;
    std::string detail;
    std::string plaintext;
    std::string signature; // as received, lower-cased; the replay cache keys on it
    std::string nonce;
};

// Checks in the order the service applies them: shape, freshness, signature, decryption.
OpenedEnvelope openEnvelope(std::string_view sessionKey, const Json& envelope, int64_t now);

struct RefreshTranscriptFields {
    std::string airportId;
    std::string deviceId;
    std::string currentKeyId;
    std::string publicKey;
    std::string operationId;
    int64_t operationCreatedAt = 0;
    int64_t timestamp = 0;
};

// Label, 0x00, then seven fields each as a 4-byte big-endian length and its UTF-8 bytes.
// Empty when a field breaks its rule.
std::optional<std::string> keyRefreshTranscript(const RefreshTranscriptFields& f);
// Lower-case hex HMAC-SHA256 of the transcript under key id + hex SHA-256 of the session key.
std::string refreshProof(std::string_view currentKeyId, std::string_view sessionKey, std::string_view transcript);

bool isCanonicalUuid(std::string_view s);
bool isTrimmedToken(std::string_view s, size_t maxBytes);

// Parses a JSON text nested at most maxDepth deep; discarded otherwise. Deeper texts are
// refused before parsing: writing them out again would recurse once per level.
Json parseBoundedJson(std::string_view text, int maxDepth = 64);

// Sorted keys, no blanks: the text fingerprints are taken of.
std::string canonicalJsonText(const Json& value);

} // namespace devservice
