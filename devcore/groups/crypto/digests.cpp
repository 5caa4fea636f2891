/*
 * Wraps OpenSSL's SHA-256, HMAC-SHA256 and random generator, and converts between bytes and hex
 * text. The digest functions ending in Hex compute the raw digest and hand it to toHex, so their
 * text is lowercase.
 */
#include "devcore/groups/crypto/digests.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

namespace devcore {

std::string toHex(const unsigned char* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // High nibble first: 0xa7 gives digits[10] and then digits[7], "a7".
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
    return out;
}

bool fromHex(std::string_view hex, std::vector<unsigned char>& out)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        // The -1 lies outside 0 to 15, so one sign test per digit catches a bad character.
        return -1;
    };
    if (hex.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return true;
}

std::string hmacSha256Hex(std::string_view key, std::string_view message)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
        digest, &length);
    return toHex(digest, length);
}

std::string sha256Hex(std::string_view message)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
    return toHex(digest, sizeof digest);
}

std::vector<unsigned char> randomBytes(size_t count)
{
    std::vector<unsigned char> out(count);
    // A buffer that RAND_bytes did not fill is dropped, so callers test for empty instead of using
    // zero bytes as random ones.
    if (RAND_bytes(out.data(), static_cast<int>(count)) != 1)
        return {};
    return out;
}

std::vector<unsigned char> hmacSha256(const std::vector<unsigned char>& key, std::string_view message)
{
    std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(),
        &length);
    // The buffer starts at the largest digest size and is cut to the length HMAC reports, 32 bytes
    // here.
    out.resize(length);
    return out;
}

} // namespace devcore
