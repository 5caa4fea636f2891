/*
 * Encrypts a text into one self-contained byte string and opens it again, using OpenSSL's
 * AES-256-GCM. The sealing side puts a fresh nonce in front and the tag behind, and the opening
 * side cuts the same pieces out by fixed offsets, so only the key has to be kept elsewhere.
 */
#include "devcore/groups/crypto/aes_gcm_box.h"

#include "devcore/groups/crypto/digests.h"

#include <openssl/evp.h>

#include <cstring>

namespace devcore {

std::string sealAesGcm(const std::vector<unsigned char>& key, std::string_view plaintext)
{
    // A GCM nonce must not repeat under one key, so each call draws its own and stops when the
    // generator gives nothing.
    auto nonce = randomBytes(12);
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
    if (key.size() != 32 || box.size() < 28)
        return false;
    const auto* nonce = reinterpret_cast<const unsigned char*>(box.data());
    // A 30-byte box, for example, holds the nonce in bytes 0 to 11, two bytes of ciphertext, and
    // the tag in bytes 14 to 29.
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
    if (!ok) {
        plaintext.clear();
        return false;
    }
    plaintext.resize(size_t(n + m));
    return true;
}

} // namespace devcore
