/*
 * Converts bytes to lowercase hex and back, computes SHA-256 and HMAC-SHA256 digests, draws random
 * bytes, and seals and opens texts with AES-256-GCM, all through OpenSSL. The functions keep no
 * state between calls. The hex digests are raw digests passed through toHex, and sealAesGcm takes
 * its nonce from randomBytes. sealAesGcm and openAesGcm agree on one byte layout, so a nonce or
 * tag size changed in one has to change in the other.
 */
#include "devcore/groups/common/crypto_util.h"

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
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
    return out;
}

// Reads two characters per byte, so "3C" gives 3 << 4 | 12, which is 60. An odd length leaves out
// untouched, but a bad character leaves the bytes decoded before it, so out counts only after
// true. An empty text succeeds with an empty out.
bool fromHex(std::string_view hex, std::vector<unsigned char>& out)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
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
    // HMAC reports the digest size through length: 32 bytes for SHA-256, hence 64 hex characters,
    // although the buffer has room for larger digests.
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
    if (RAND_bytes(out.data(), static_cast<int>(count)) != 1)
        return {};
    return out;
}

} // namespace devcore

namespace devcore {

std::vector<unsigned char> hmacSha256(const std::vector<unsigned char>& key, std::string_view message)
{
    std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(),
        &length);
    out.resize(length);
    return out;
}

std::string sealAesGcm(const std::vector<unsigned char>& key, std::string_view plaintext)
{
    auto nonce = randomBytes(12);
    // An empty result means failure and can't be mistaken for a box, since even an empty plaintext
    // seals to 28 bytes.
    if (key.size() != 32 || nonce.empty())
        return {};
    std::string out(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    std::string cipher(plaintext.size(), '\0');
    unsigned char tag[16];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1
        && EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &n,
               reinterpret_cast<const unsigned char*>(plaintext.data()), int(plaintext.size()))
            == 1
        && EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + n, &m) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return {};
    out += cipher.substr(0, size_t(n + m));
    out.append(reinterpret_cast<const char*>(tag), 16);
    return out;
}

bool openAesGcm(const std::vector<unsigned char>& key, std::string_view box, std::string& plaintext)
{
    // The 28 bytes are the nonce (12) and the tag (16); without this check the subtraction below
    // would wrap around for a shorter box.
    if (key.size() != 32 || box.size() < 28)
        return false;
    const auto* nonce = reinterpret_cast<const unsigned char*>(box.data());
    std::string_view cipher = box.substr(12, box.size() - 28);
    unsigned char tag[16];
    std::memcpy(tag, box.data() + box.size() - 16, 16);
    plaintext.assign(cipher.size(), '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1
        && EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plaintext.data()), &n,
               reinterpret_cast<const unsigned char*>(cipher.data()), int(cipher.size()))
            == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1
        && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plaintext.data()) + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // DecryptUpdate writes text before DecryptFinal has checked the tag, so a failure has to wipe
    // what was already written.
    if (!ok) {
        plaintext.clear();
        return false;
    }
    plaintext.resize(size_t(n + m));
    return true;
}

} // namespace devcore
