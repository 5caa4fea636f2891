/*
 * Creates, encodes and reads RSA keys, with Der handling the byte formats and Crypto the
 * arithmetic. Crypto errors met while reading or decrypting a key are turned into identity errors,
 * so callers of those methods deal with one family of exceptions.
 */
#include "app/identity/rsa_key_service.h"

#include "app/identity/der_codec.h"
#include "app/identity/identity_base64.h"
#include "app/identity/identity_errors.h"
#include "app/platform/crypto.h"

RsaKeyPair RsaKeyService::generateKeyPair() const
{
    const Crypto::RsaNumbers numbers = Crypto::rsaGenerateKey(kModulusBits, kPublicExponent);
    RsaKeyPair pair;
    pair.publicKey = { Der::unsignedBytes(numbers.n), Der::unsignedBytes(numbers.e) };
    // Both halves take the same n, because RsaKeyPair::isComplete() compares the two moduli.
    pair.privateKey = { Der::unsignedBytes(numbers.n), Der::unsignedBytes(numbers.d), Der::unsignedBytes(numbers.p),
        Der::unsignedBytes(numbers.q), Der::unsignedBytes(numbers.e) };
    return pair;
}

QByteArray RsaKeyService::encodeSpki(const RsaPublicKey& key) const
{
    return Der::encodeSpki(key);
}

QString RsaKeyService::publicKeyToSpkiBase64(const RsaPublicKey& key) const
{
    return IdentityBase64::encode(encodeSpki(key));
}

RsaPublicKey RsaKeyService::parseSpki(const QByteArray& der) const
{
    return Der::parseSpki(der);
}

std::optional<RsaPublicKey> RsaKeyService::tryParseSpkiBase64(const QString& text) const
{
    const std::optional<QByteArray> der = IdentityBase64::decode(text);
    if (!der)
        return std::nullopt;
    try {
        return parseSpki(*der);
    } catch (const AppError&) {
        // Malformed base64 and malformed DER both end as no value, whereas parseSpki lets the
        // exception out.
        return std::nullopt;
    }
}

RsaPrivateKey RsaKeyService::readPrivateKeyFields(const QByteArray& blob, qsizetype start) const
{
    RsaPrivateKey key = Der::readPrivateKeyNumbers(blob, start);
    try {
        // The blob holds only n, d, p and q, so e is computed here; if that throws, the key is
        // refused as malformed.
        key.publicExponent = Crypto::rsaPublicExponent(key.modulus, key.privateExponent, key.prime1, key.prime2);
    } catch (const CryptoError&) {
        throw IdentityFormatError(QStringLiteral("invalid private key"));
    }
    return key;
}

QByteArray RsaKeyService::decryptOaep(const QByteArray& ciphertext, const RsaPrivateKey& key) const
{
    std::optional<QByteArray> plain;
    try {
        plain = Crypto::rsaOaepSha256Decrypt({ key.modulus, key.publicExponent, key.privateExponent, key.prime1, key.prime2 }, ciphertext);
    } catch (const CryptoError&) {
        // A thrown CryptoError and an empty result lead to the same error below, so callers cannot
        // tell the causes apart.
        plain.reset();
    }
    if (!plain)
        throw IdentityStateError(QStringLiteral("RSA decryption failed"));
    return *plain;
}
