/*
 * Seals and opens the JSON envelope with OpenSSL calls. Sealing encrypts the plaintext, turns
 * ciphertext, nonce and tag into Base64 text, and signs those texts together with the timestamp.
 * Opening runs the other way and stops at the first check that fails, so the fault it reports is
 * that of the earliest failing step. Both directions share one signature function, which covers
 * the encoded text and not the raw bytes. No state is kept between calls.
 */
#include "test_envelope.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

namespace devservice::testing {

namespace {
const unsigned char* bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}
} // namespace

std::string testBase64(const std::string& in)
{
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends: 16 bytes need 4 * 6 + 1 = 25, and the resize to n = 24 drops the
    // NUL.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(in), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<std::string> testUnbase64(const std::string& text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out(text.size() / 4 * 3 + 1, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(text), static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes in its result, so the '=' signs are taken off
    // again: "QQ==" gives n = 3 with two pads and leaves one byte.
    size_t pad = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it)
        ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string testHex(const std::string& in)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : in) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string testSignature(const std::string& key, const std::string& e, const std::string& i, const std::string& g, int64_t timestamp)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes(key), key.size(), digest);
    // The HMAC key is the 64 characters of hex text, not the 32 raw digest bytes.
    const std::string hmacKey = testHex(std::string(reinterpret_cast<char*>(digest), sizeof digest));
    // Joined without separators, the timestamp in decimal: "ab", "cd", "ef" and 5 sign as
    // "abcdef5".
    const std::string text = e + i + g + std::to_string(timestamp);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), hmacKey.data(), static_cast<int>(hmacKey.size()), bytes(text), text.size(), mac, &len);
    return testHex(std::string(reinterpret_cast<char*>(mac), len));
}

TestJson testSeal(const std::string& key, const std::string& plaintext, const std::string& nonce, int64_t timestamp)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string cipher(plaintext.size() + 16, '\0');
    std::string tag(16, '\0');
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    // The nonce length has to be set after the cipher is chosen and before the nonce is loaded,
    // hence two init calls.
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
    EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce));
    EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &n, bytes(plaintext), static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + n, &m);
    // The tag can be read only after EVP_EncryptFinal_ex has run.
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    cipher.resize(static_cast<size_t>(n + m));
    TestJson env = TestJson::object();
    env["encrypted_data"] = testBase64(cipher);
    env["iv"] = testBase64(nonce);
    env["tag"] = testBase64(tag);
    env["timestamp"] = timestamp;
    env["signature"] = testSignature(key, env["encrypted_data"], env["iv"], env["tag"], timestamp);
    return env;
}

TestOpened testOpen(const std::string& key, const TestJson& env, int64_t now)
{
    TestOpened out;
    auto fail = [&](TestOpenFault f) {
        out.fault = f;
        return out;
    };
    if (!env.is_object())
        return fail(TestOpenFault::malformed);
    for (const char* k : { "encrypted_data", "iv", "tag", "signature" })
        if (!env.contains(k) || !env[k].is_string())
            return fail(TestOpenFault::malformed);
    if (!env.contains("timestamp") || !env["timestamp"].is_number_integer())
        return fail(TestOpenFault::malformed);
    const int64_t t = env["timestamp"];
    // Both ends are included: with now = 1000, timestamps 700 and 1300 pass, 699 and 1301 are
    // stale.
    if (t < now - 300 || t > now + 300)
        return fail(TestOpenFault::stale);
    const std::string e = env["encrypted_data"], i = env["iv"], g = env["tag"];
    std::string sig = env["signature"];
    std::transform(sig.begin(), sig.end(), sig.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string expected = testSignature(key, e, i, g, t);
    // Lengths are compared first because CRYPTO_memcmp reads sig.size() bytes from both buffers.
    if (sig.size() != expected.size() || CRYPTO_memcmp(sig.data(), expected.data(), sig.size()) != 0)
        return fail(TestOpenFault::badSignature);
    // Decoding waits until the signature holds, so altered text is reported as badSignature even
    // when it is no longer Base64.
    auto cipher = testUnbase64(e), nonce = testUnbase64(i), tag = testUnbase64(g);
    if (!cipher || !nonce || !tag || nonce->size() != 12 || tag->size() != 16)
        return fail(TestOpenFault::malformed);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string plain(cipher->size() + 16, '\0');
    int n = 0, m = 0;
    // GCM expects a 12-byte nonce by default, which was checked above, so one init call is enough.
    // The tag must be set before EVP_DecryptFinal_ex, whose result says whether the data
    // authenticates.
    const bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(*nonce)) == 1
        && EVP_DecryptUpdate(
               ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, bytes(*cipher), static_cast<int>(cipher->size()))
            == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag->data()) == 1
        && EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &m) == 1;
    if (!ok)
        return fail(TestOpenFault::undecryptable);
    plain.resize(static_cast<size_t>(n + m));
    out.plaintext = plain;
    return out;
}

} // namespace devservice::testing
