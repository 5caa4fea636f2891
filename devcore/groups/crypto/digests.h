// Digests, random bytes and their hex text for the groups (OpenSSL).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace devcore {

std::string hmacSha256Hex(std::string_view key, std::string_view message);
std::string sha256Hex(std::string_view message);
// Cryptographically random bytes; empty when the generator fails.
std::vector<unsigned char> randomBytes(size_t count);
std::string toHex(const unsigned char* data, size_t size);
// Decodes hex of either case; false for an odd length or a non-hex character.
bool fromHex(std::string_view hex, std::vector<unsigned char>& out);
// The raw HMAC-SHA256 of the message.
std::vector<unsigned char> hmacSha256(const std::vector<unsigned char>& key, std::string_view message);

} // namespace devcore
