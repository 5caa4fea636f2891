#include "devservice/service_crypto.h"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

namespace devservice {

namespace {

// OpenSSL takes byte buffers as unsigned char.
const unsigned char* bytesOf(std::string_view s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

Bytes randomBytes(size_t n)
{
    Bytes out(n, '\0');
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw CryptoError("RAND_bytes failed");
    return out;
}

std::string base64Encode(std::string_view in)
{
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    if (i + 1 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view in)
{
    if (in.size() % 4 != 0)
        return std::nullopt;
    Bytes out;
    out.reserve(in.size() / 4 * 3);
    for (size_t i = 0; i < in.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            char c = in[i + j];
            if (c == '=') {
                // Padding only at the very end, and only in the last two places.
                if (i + 4 != in.size() || j < 2)
                    return std::nullopt;
                v[j] = 0;
                ++pad;
            } else {
                if (pad)
                    return std::nullopt;
                v[j] = b64Value(c);
                if (v[j] < 0)
                    return std::nullopt;
            }
        }
        uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += char(n >> 16);
        if (pad < 2)
            out += char((n >> 8) & 0xFF);
        if (pad < 1)
            out += char(n & 0xFF);
    }
    return out;
}

std::string base64UrlEncode(std::string_view in)
{
    std::string s = base64Encode(in);
    while (!s.empty() && s.back() == '=')
        s.pop_back();
    for (char& c : s) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return s;
}

std::string hexEncode(std::string_view in)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    out.reserve(in.size() * 2);
    for (unsigned char c : in) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::optional<Bytes> hexDecode(std::string_view in)
{
    if (in.size() % 2 != 0)
        return std::nullopt;
    Bytes out;
    out.reserve(in.size() / 2);
    for (size_t i = 0; i < in.size(); i += 2) {
        int hi = hexValue(in[i]), lo = hexValue(in[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += char((hi << 4) | lo);
    }
    return out;
}

Bytes sha256(std::string_view data)
{
    Bytes out(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

Bytes hmacSha256(std::string_view key, std::string_view data)
{
    Bytes out(32, '\0');
    unsigned int len = 32;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
            reinterpret_cast<unsigned char*>(out.data()), &len))
        throw CryptoError("HMAC failed");
    return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

GcmSealed aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext)
{
    if (key.size() != 32 || nonce.size() != 12)
        throw CryptoError("bad AES-GCM key or nonce size");
    std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
    GcmSealed out;
    out.ciphertext.resize(plaintext.size());
    out.tag.resize(16);
    int len = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce)) != 1)
        throw CryptoError("AES-GCM init failed");
    if (!plaintext.empty()
        && EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.ciphertext.data()), &len, bytesOf(plaintext),
               static_cast<int>(plaintext.size()))
            != 1)
        throw CryptoError("AES-GCM encrypt failed");
    int fin = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.ciphertext.data()) + len, &fin) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.tag.data()) != 1)
        throw CryptoError("AES-GCM finish failed");
    return out;
}

std::optional<Bytes> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view ciphertext, std::string_view tag)
{
    if (key.size() != 32 || nonce.size() != 12 || tag.size() != 16)
        return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
    Bytes out(ciphertext.size(), '\0');
    int len = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1
        || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce)) != 1)
        return std::nullopt;
    if (!ciphertext.empty()
        && EVP_DecryptUpdate(
               ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, bytesOf(ciphertext), static_cast<int>(ciphertext.size()))
            != 1)
        return std::nullopt;
    Bytes tagCopy(tag);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tagCopy.data()) != 1)
        return std::nullopt;
    int fin = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1)
        return std::nullopt;
    return out;
}

Pkey parseRsaSpki(std::string_view der)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA)
        return nullptr;
    return key;
}

int rsaBits(EVP_PKEY* key)
{
    return EVP_PKEY_get_bits(key);
}

Bytes rsaOaepEncrypt(EVP_PKEY* publicKey, std::string_view plaintext)
{
    std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(EVP_PKEY_CTX_new(publicKey, nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1
        || EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1)
        throw CryptoError("RSA-OAEP init failed");
    size_t len = 0;
    auto in = reinterpret_cast<const unsigned char*>(plaintext.data());
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, plaintext.size()) != 1)
        throw CryptoError("RSA-OAEP size failed");
    Bytes out(len, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in, plaintext.size()) != 1)
        throw CryptoError("RSA-OAEP encrypt failed");
    out.resize(len);
    return out;
}

Pkey ed25519Generate()
{
    std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
        throw CryptoError("Ed25519 keygen failed");
    return Pkey(key);
}

Bytes ed25519PublicRaw(EVP_PKEY* key)
{
    size_t len = 32;
    Bytes out(32, '\0');
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != 32)
        throw CryptoError("Ed25519 public key failed");
    return out;
}

Bytes ed25519Sign(EVP_PKEY* key, std::string_view message)
{
    std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
    size_t len = 64;
    Bytes out(64, '\0');
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1
        || EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
               reinterpret_cast<const unsigned char*>(message.data()), message.size())
            != 1)
        throw CryptoError("Ed25519 sign failed");
    out.resize(len);
    return out;
}

} // namespace devservice
