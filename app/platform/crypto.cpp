#include "app/platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

namespace {

QString lastOpenSslError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QStringLiteral("unknown OpenSSL error");
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

[[noreturn]] void fail(const char* code, const QString& what)
{
    throw CryptoError(QString::fromLatin1(code), what + QStringLiteral(": ") + lastOpenSslError());
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

void checkKeyAndNonce(const QByteArray& key, const QByteArray& nonce)
{
    if (key.size() != Crypto::kAesKeyBytes)
        throw CryptoError(QStringLiteral("crypto_key_length"), QStringLiteral("AES-256 needs a 32-byte key, got %1").arg(key.size()));
    if (nonce.size() != Crypto::kGcmNonceBytes)
        throw CryptoError(QStringLiteral("crypto_nonce_length"), QStringLiteral("GCM needs a 12-byte nonce, got %1").arg(nonce.size()));
}

const unsigned char* bytes(const QByteArray& data)
{
    return reinterpret_cast<const unsigned char*>(data.constData());
}

unsigned char* bytes(QByteArray& data)
{
    return reinterpret_cast<unsigned char*>(data.data());
}

CipherCtx gcmContext(const QByteArray& key, const QByteArray& nonce, bool encrypt)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        fail("crypto_aead", QStringLiteral("cipher context"));
    const int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce))
                           : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce));
    if (ok != 1)
        fail("crypto_aead", QStringLiteral("GCM init"));
    return ctx;
}

} // namespace

namespace Crypto {

QByteArray randomBytes(int n)
{
    if (n < 0)
        throw CryptoError(QStringLiteral("crypto_random"), QStringLiteral("negative byte count"));
    QByteArray out(n, Qt::Uninitialized);
    if (n > 0 && RAND_bytes(bytes(out), n) != 1)
        fail("crypto_random", QStringLiteral("RAND_bytes"));
    return out;
}

QByteArray sha256(const QByteArray& data)
{
    QByteArray out(kSha256Bytes, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_Digest(data.constData(), size_t(data.size()), bytes(out), &length, EVP_sha256(), nullptr) != 1)
        fail("crypto_digest", QStringLiteral("SHA-256"));
    return out;
}

QByteArray hmacSha256(const QByteArray& key, const QByteArray& data)
{
    QByteArray out(kSha256Bytes, Qt::Uninitialized);
    unsigned int length = 0;
    // HMAC() wants a non-null key pointer even for an empty key.
    static const unsigned char empty = 0;
    const unsigned char* keyBytes = key.isEmpty() ? &empty : bytes(key);
    if (!HMAC(EVP_sha256(), keyBytes, key.size(), bytes(data), size_t(data.size()), bytes(out), &length))
        fail("crypto_hmac", QStringLiteral("HMAC-SHA256"));
    return out;
}

QByteArray pbkdf2HmacSha256(const QByteArray& password, const QByteArray& salt, int iterations, int length)
{
    if (iterations <= 0 || length <= 0)
        throw CryptoError(QStringLiteral("crypto_pbkdf2"), QStringLiteral("PBKDF2 needs positive rounds and length"));
    QByteArray out(length, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(password.constData(), password.size(), bytes(salt), salt.size(), iterations, EVP_sha256(), length, bytes(out))
        != 1)
        fail("crypto_pbkdf2", QStringLiteral("PBKDF2-HMAC-SHA256"));
    return out;
}

QByteArray aes256GcmSeal(const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext, const QByteArray& associatedData)
{
    checkKeyAndNonce(key, nonce);
    CipherCtx ctx = gcmContext(key, nonce, true);
    int length = 0;
    if (!associatedData.isEmpty() && EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytes(associatedData), associatedData.size()) != 1)
        fail("crypto_aead", QStringLiteral("GCM associated data"));
    QByteArray out(plaintext.size() + kGcmTagBytes, Qt::Uninitialized);
    int written = 0;
    if (!plaintext.isEmpty()) {
        if (EVP_EncryptUpdate(ctx.get(), bytes(out), &length, bytes(plaintext), plaintext.size()) != 1)
            fail("crypto_aead", QStringLiteral("GCM encrypt"));
        written = length;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), bytes(out) + written, &length) != 1)
        fail("crypto_aead", QStringLiteral("GCM final"));
    written += length;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, bytes(out) + written) != 1)
        fail("crypto_aead", QStringLiteral("GCM tag"));
    out.truncate(written + kGcmTagBytes);
    return out;
}

std::optional<QByteArray> aes256GcmOpen(
    const QByteArray& key, const QByteArray& nonce, const QByteArray& sealed, const QByteArray& associatedData)
{
    checkKeyAndNonce(key, nonce);
    if (sealed.size() < kGcmTagBytes)
        return std::nullopt;
    const int cipherLength = sealed.size() - kGcmTagBytes;
    CipherCtx ctx = gcmContext(key, nonce, false);
    int length = 0;
    if (!associatedData.isEmpty() && EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytes(associatedData), associatedData.size()) != 1)
        fail("crypto_aead", QStringLiteral("GCM associated data"));
    QByteArray out(cipherLength, Qt::Uninitialized);
    int written = 0;
    if (cipherLength > 0) {
        if (EVP_DecryptUpdate(ctx.get(), bytes(out), &length, bytes(sealed), cipherLength) != 1)
            fail("crypto_aead", QStringLiteral("GCM decrypt"));
        written = length;
    }
    QByteArray tag = sealed.right(kGcmTagBytes);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagBytes, bytes(tag)) != 1)
        fail("crypto_aead", QStringLiteral("GCM set tag"));
    if (EVP_DecryptFinal_ex(ctx.get(), bytes(out) + written, &length) != 1) {
        // Tag mismatch: the unauthenticated plaintext must not leave this function.
        ERR_clear_error();
        wipe(out);
        return std::nullopt;
    }
    out.truncate(written + length);
    return out;
}

bool constantTimeEquals(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

void wipe(void* data, std::size_t size)
{
    if (data && size)
        OPENSSL_cleanse(data, size);
}

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

} // namespace Crypto
