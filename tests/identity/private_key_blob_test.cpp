#include "app/identity/private_key_blob.h"

#include "app/identity/identity_errors.h"
#include "app/identity/rsa_key_service.h"

#include "tests/identity/identity_vectors.h"

#include <gtest/gtest.h>

namespace {

RsaPrivateKey vectorKey()
{
    const Json& key = identityVectors()["der"]["key"];
    return { bigHex(key["n_hex"]), bigHex(key["d_hex"]), bigHex(key["p_hex"]), bigHex(key["q_hex"]), bigHex(key["e_hex"]) };
}

std::optional<QByteArray> salt(const char* member)
{
    return PrivateKeyBlob::saltFromText(text(identityVectors()["private_key_blob"][member]));
}

template <typename E> void expectMessage(const std::function<void()>& fn, const QString& message)
{
    try {
        fn();
        ADD_FAILURE() << message.toStdString();
    } catch (const E& e) {
        EXPECT_EQ(e.message(), message);
    }
}

TEST(PrivateKeyBlob, WritesAndReadsTheVersion2Vector)
{
    const Json& v = identityVectors()["private_key_blob"];
    const std::optional<QByteArray> key = PrivateKeyBlob::integrityKeyFor(salt("salt_b64"));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->toHex(), QByteArray::fromStdString(v["integrity_key_hex"]));
    EXPECT_EQ(PrivateKeyBlob::encode(vectorKey(), key), text(v["v2_b64"]));
    RsaKeyService rsa;
    EXPECT_EQ(PrivateKeyBlob::decode(text(v["v2_b64"]), key, rsa), vectorKey());
    // Version 1 has no tag and is read even without a salt.
    EXPECT_EQ(PrivateKeyBlob::decode(text(v["v1_b64"]), std::nullopt, rsa), vectorKey());
}

TEST(PrivateKeyBlob, RefusesEveryChangedByteAndAForeignSalt)
{
    RsaKeyService rsa;
    const std::optional<QByteArray> key = PrivateKeyBlob::integrityKeyFor(salt("salt_b64"));
    const QByteArray blob = QByteArray::fromBase64(QByteArray::fromStdString(identityVectors()["private_key_blob"]["v2_b64"]));
    // One position in each field and in the tag.
    for (qsizetype pos : std::initializer_list<qsizetype> { 1, 6, 300, 560, 700, blob.size() - 32, blob.size() - 1 }) {
        QByteArray changed = blob;
        changed[pos] = char(changed[pos] ^ 0x40);
        expectMessage<IdentityStateError>([&] { PrivateKeyBlob::decode(QString::fromLatin1(changed.toBase64()), key, rsa); },
            QStringLiteral("Private key integrity check failed (HMAC mismatch)"));
    }
    const std::optional<QByteArray> other = PrivateKeyBlob::integrityKeyFor(salt("other_salt_b64"));
    EXPECT_EQ(other->toHex(), QByteArray::fromStdString(identityVectors()["private_key_blob"]["other_integrity_key_hex"]));
    EXPECT_THROW(PrivateKeyBlob::decode(QString::fromLatin1(blob.toBase64()), other, rsa), IdentityStateError);
}

TEST(PrivateKeyBlob, RefusesShortEmptyAndSaltlessBlobs)
{
    RsaKeyService rsa;
    const std::optional<QByteArray> key = PrivateKeyBlob::integrityKeyFor(salt("salt_b64"));
    expectMessage<ArgumentError>([&] { PrivateKeyBlob::decode(QString(), key, rsa); }, QStringLiteral("Empty private key data"));
    expectMessage<ArgumentError>([&] { PrivateKeyBlob::decode(QString::fromLatin1(QByteArray(32, '\x02').toBase64()), key, rsa); },
        QStringLiteral("Private key too short for v2"));
    // 33 bytes pass the length test and fail the tag.
    EXPECT_THROW(PrivateKeyBlob::decode(QString::fromLatin1(QByteArray(33, '\x02').toBase64()), key, rsa), IdentityStateError);
    EXPECT_THROW(PrivateKeyBlob::decode(QStringLiteral("@@@"), key, rsa), IdentityFormatError);

    expectMessage<IdentityStateError>([&] { PrivateKeyBlob::encode(vectorKey(), std::nullopt); },
        QStringLiteral("RSA private-key encode: integrity sub-key unavailable (install salt missing). Refusing to encode with weak key."));
    expectMessage<IdentityStateError>(
        [&] { PrivateKeyBlob::decode(text(identityVectors()["private_key_blob"]["v2_b64"]), std::nullopt, rsa); },
        QStringLiteral("RSA private-key v2 decode: integrity sub-key unavailable"));
}

TEST(PrivateKeyBlob, TakesOnlyA32ByteSaltText)
{
    EXPECT_TRUE(PrivateKeyBlob::saltFromText(QString::fromLatin1(QByteArray(32, 'x').toBase64())));
    for (const std::optional<QString>& text : std::initializer_list<std::optional<QString>> {
             std::nullopt, QString(), QString::fromLatin1(QByteArray(31, 'x').toBase64()), QStringLiteral("not base64") })
        EXPECT_FALSE(PrivateKeyBlob::saltFromText(text));
    EXPECT_FALSE(PrivateKeyBlob::integrityKeyFor(QByteArray(31, 'x')));
}

} // namespace
