/*
 * Packs an RSA private key into tagged base64 text and unpacks it again. saltFromText and
 * integrityKeyFor supply the key for the tag; encode and decode must be given the same one, or
 * decode refuses a version 2 blob. The public exponent is not stored, since decode has
 * RsaKeyService compute it from the other numbers.
 */
#include "app/identity/private_key_blob.h"

#include "app/identity/der_codec.h"
#include "app/identity/identity_base64.h"
#include "app/identity/identity_errors.h"
#include "app/identity/rsa_key_service.h"
#include "app/log/secure_logger.h"
#include "app/platform/crypto.h"

namespace {

constexpr char kVersion2 = 0x02;
constexpr int kTagBytes = 32;

void appendNumber(QByteArray& out, const QByteArray& number)
{
    // A 256-byte modulus is preceded by the length bytes 00 00 01 00.
    const QByteArray bytes = Der::unsignedBytes(number);
    out.append(Der::uint32BigEndian(quint32(bytes.size())));
    out.append(bytes);
}

} // namespace

std::optional<QByteArray> PrivateKeyBlob::integrityKeyFor(const std::optional<QByteArray>& installSalt)
{
    // A salt of the wrong size counts as missing, so no key is derived from a truncated one.
    if (!installSalt || installSalt->size() != kSaltBytes)
        return std::nullopt;
    return Crypto::sha256(*installSalt + QByteArray(":") + QByteArray(kIntegrityLabel));
}

std::optional<QByteArray> PrivateKeyBlob::saltFromText(const std::optional<QString>& stored)
{
    if (!stored)
        return std::nullopt;
    std::optional<QByteArray> salt = IdentityBase64::decode(*stored);
    if (!salt || salt->size() != kSaltBytes)
        return std::nullopt;
    return salt;
}

QString PrivateKeyBlob::encode(const RsaPrivateKey& key, const std::optional<QByteArray>& integrityKey)
{
    if (!integrityKey)
        throw IdentityStateError(QStringLiteral(
            "RSA private-key encode: integrity sub-key unavailable (install salt missing). Refusing to encode with weak key."));
    QByteArray body(1, kVersion2);
    appendNumber(body, key.modulus);
    appendNumber(body, key.privateExponent);
    appendNumber(body, key.prime1);
    appendNumber(body, key.prime2);
    // The tag also covers the version byte, as body starts with it.
    QByteArray blob = body + Crypto::hmacSha256(*integrityKey, body);
    const QString text = IdentityBase64::encode(blob);
    // Both buffers hold the private numbers, and blob is a copy of its own, so each is wiped.
    Crypto::wipe(body);
    Crypto::wipe(blob);
    return text;
}

RsaPrivateKey PrivateKeyBlob::decode(const QString& text, const std::optional<QByteArray>& integrityKey, const RsaKeyService& rsa)
{
    std::optional<QByteArray> blob = IdentityBase64::decode(text);
    if (!blob)
        throw IdentityFormatError(QStringLiteral("private key is not base64"));
    if (blob->isEmpty())
        throw ArgumentError(QStringLiteral("data"), QStringLiteral("Empty private key data"));
    // Version 1 starts directly with a length, whose top byte would be 0x02 only for a number of
    // at least 33,554,432 bytes, so the first byte tells the versions apart.
    if (blob->at(0) != kVersion2)
        return rsa.readPrivateKeyFields(*blob, 0);

    if (blob->size() < 1 + kTagBytes)
        throw ArgumentError(QStringLiteral("data"), QStringLiteral("Private key too short for v2"));
    const QByteArray body = blob->left(blob->size() - kTagBytes);
    const QByteArray tag = blob->right(kTagBytes);
    if (!integrityKey) {
        appLog(QStringLiteral("[KeyManager] RSA v2 decode: install salt unavailable for integrity verification, refusing to decode "
                              "(suspect blob will be regenerated)"));
        throw IdentityStateError(QStringLiteral("RSA private-key v2 decode: integrity sub-key unavailable"));
    }
    // The tag is checked before any number is parsed, so a damaged version 2 body never reaches
    // the field reader.
    if (!Crypto::constantTimeEquals(Crypto::hmacSha256(*integrityKey, body), tag)) {
        appLog(QStringLiteral("[KeyManager] RSA v2 integrity mismatch — likely legacy zero-key record from pre-Finding-D fix; will "
                              "regenerate RSA key pair"));
        throw IdentityStateError(QStringLiteral("Private key integrity check failed (HMAC mismatch)"));
    }
    // Offset 1 skips the version byte; the tag has already been cut off.
    RsaPrivateKey key = rsa.readPrivateKeyFields(body, 1);
    Crypto::wipe(*blob);
    return key;
}
