#include "tests/support/rsa_oaep_encrypt.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

std::optional<QByteArray> oaepEncryptToSpki(const QString& spkiBase64, const QByteArray& plaintext, OaepHash hash)
{
    const QByteArray der = QByteArray::fromBase64(spkiBase64.toLatin1());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &p, der.size()), &EVP_PKEY_free);
    if (!key)
        return std::nullopt;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
    const EVP_MD* md = hash == OaepHash::sha256 ? EVP_sha256() : EVP_sha1();
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1
        || EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1)
        return std::nullopt;
    size_t length = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(plaintext.constData());
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, in, size_t(plaintext.size())) != 1)
        return std::nullopt;
    QByteArray out(qsizetype(length), Qt::Uninitialized);
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, in, size_t(plaintext.size())) != 1)
        return std::nullopt;
    out.truncate(qsizetype(length));
    return out;
}
