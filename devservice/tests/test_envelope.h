#pragma once

// The tests' own sealing and opening of the request envelope, written straight on OpenSSL and
// checked against tests/vectors/service/ (vectors_test.cpp), so devservice's envelope code is
// held to the vectors instead of to itself.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace devservice::testing {

using TestJson = nlohmann::ordered_json;

std::string testBase64(const std::string& bytes);
std::optional<std::string> testUnbase64(const std::string& text);
std::string testHex(const std::string& bytes);

// {"encrypted_data","iv","tag","timestamp","signature"}: AES-256-GCM under the session key,
// HMAC-SHA256 keyed with the lower-case hex SHA-256 of the key over e + i + g + timestamp.
TestJson testSeal(const std::string& key, const std::string& plaintext, const std::string& nonce, int64_t timestamp);
// The signature of those four fields.
std::string testSignature(const std::string& key, const std::string& e, const std::string& i, const std::string& g, int64_t timestamp);

enum class TestOpenFault { none, malformed, stale, badSignature, undecryptable };
struct TestOpened {
    TestOpenFault fault = TestOpenFault::none;
    std::string plaintext;
};
// Opens a reply envelope as the client would: fields, ±300 s freshness, signature (either
// case), then GCM.
TestOpened testOpen(const std::string& key, const TestJson& envelope, int64_t now);

} // namespace devservice::testing
