#include "app/identity/der_codec.h"
#include "app/identity/identity_errors.h"
#include "app/identity/rsa_key_service.h"

#include "tests/identity/identity_vectors.h"
#include "tests/support/rsa_oaep_encrypt.h"

#include <gtest/gtest.h>

namespace {

RsaPublicKey vectorPublicKey()
{
    const Json& key = identityVectors()["der"]["key"];
    return { bigHex(key["n_hex"]), bigHex(key["e_hex"]) };
}

RsaPrivateKey vectorPrivateKey()
{
    const Json& key = identityVectors()["der"]["key"];
    return { bigHex(key["n_hex"]), bigHex(key["d_hex"]), bigHex(key["p_hex"]), bigHex(key["q_hex"]), bigHex(key["e_hex"]) };
}

TEST(DerCodec, WritesIntegersAndLengthsAsTheVectors)
{
    ASSERT_FALSE(identityVectors()["der"]["integers"].empty());
    for (const Json& c : identityVectors()["der"]["integers"])
        EXPECT_EQ(Der::integer(bigHex(c["value_hex"])).toHex(), QByteArray::fromStdString(c["der_hex"])) << c.dump();
    for (const Json& c : identityVectors()["der"]["sequence_headers"]) {
        const QByteArray content(c["content_length"].get<int>(), '\x05');
        const QByteArray header = QByteArray::fromHex(QByteArray::fromStdString(c["header_hex"]));
        EXPECT_EQ(Der::sequence({ content }), header + content) << c.dump();
    }
    // Redundant leading zeros of a magnitude never reach the encoding.
    EXPECT_EQ(Der::integer(QByteArray::fromHex("000080")).toHex(), QByteArray("02020080"));
    EXPECT_EQ(Der::integer(QByteArray()).toHex(), QByteArray("020100"));
}

TEST(DerCodec, EncodesTheSpkiByteForByte)
{
    RsaKeyService rsa;
    const QByteArray spki = rsa.encodeSpki(vectorPublicKey());
    EXPECT_EQ(spki.toHex(), QByteArray::fromStdString(identityVectors()["der"]["spki_hex"]));
    EXPECT_EQ(rsa.publicKeyToSpkiBase64(vectorPublicKey()), text(identityVectors()["der"]["spki_b64"]));
    EXPECT_EQ(spki.size(), 294);
    EXPECT_TRUE(spki.startsWith(QByteArray::fromHex("30820122300d06092a864886f70d01010105000382010f003082010a0282010100")));
    EXPECT_TRUE(spki.endsWith(QByteArray::fromHex("0203010001")));
}

TEST(DerCodec, ReadsTheSpkiBackAndRefusesWrongTags)
{
    RsaKeyService rsa;
    EXPECT_EQ(rsa.parseSpki(hexBytes(identityVectors()["der"]["spki_hex"])), vectorPublicKey());
    // The algorithm identifier is skipped, not examined; trailing bytes are not read.
    EXPECT_EQ(rsa.parseSpki(hexBytes(identityVectors()["der"]["spki_other_algorithm_hex"])), vectorPublicKey());
    EXPECT_EQ(rsa.parseSpki(hexBytes(identityVectors()["der"]["spki_hex"]) + QByteArray("\x00\x01", 2)), vectorPublicKey());

    struct Case {
        int offset;
        char byte;
        const char* message;
    };
    // Offsets in the 294-byte form: outer, algorithm, bit string, key sequence, n, e.
    for (const Case& c :
        { Case { 0, '\x31', "Invalid SPKI: expected SEQUENCE" }, Case { 4, '\x31', "Invalid SPKI: expected AlgorithmIdentifier" },
            Case { 19, '\x04', "Invalid SPKI: expected BIT STRING" }, Case { 24, '\x31', "Invalid SPKI: expected RSAPublicKey SEQUENCE" },
            Case { 28, '\x03', "Invalid SPKI: expected modulus INTEGER" },
            Case { 289, '\x03', "Invalid SPKI: expected exponent INTEGER" } }) {
        QByteArray der = hexBytes(identityVectors()["der"]["spki_hex"]);
        der[c.offset] = c.byte;
        try {
            rsa.parseSpki(der);
            ADD_FAILURE() << c.message;
        } catch (const ArgumentError& e) {
            EXPECT_EQ(e.message(), QLatin1String(c.message));
        }
    }
}

TEST(DerCodec, TruncatedOrMalformedSpkiTextGivesNothing)
{
    RsaKeyService rsa;
    const QByteArray der = hexBytes(identityVectors()["der"]["spki_hex"]);
    for (qsizetype cut = 0; cut < der.size(); ++cut)
        EXPECT_FALSE(rsa.tryParseSpkiBase64(QString::fromLatin1(der.left(cut).toBase64()))) << cut;
    EXPECT_FALSE(rsa.tryParseSpkiBase64(QStringLiteral("not base64!")));
    // A length that claims more bytes than a key could hold.
    EXPECT_FALSE(rsa.tryParseSpkiBase64(QString::fromLatin1(QByteArray::fromHex("3085ffffffffff").toBase64())));
    EXPECT_TRUE(rsa.tryParseSpkiBase64(text(identityVectors()["der"]["spki_b64"])));
}

QByteArray fieldsBlob(const QList<QByteArray>& numbers)
{
    QByteArray out;
    for (const QByteArray& n : numbers)
        out += Der::uint32BigEndian(quint32(n.size())) + n;
    return out;
}

TEST(DerCodec, ReadsPrivateKeyNumbersAndChecksThePrimes)
{
    RsaKeyService rsa;
    const RsaPrivateKey key = vectorPrivateKey();
    const QByteArray blob = fieldsBlob({ key.modulus, key.privateExponent, key.prime1, key.prime2 });
    const RsaPrivateKey read = rsa.readPrivateKeyFields(blob + "trailing", 0);
    EXPECT_EQ(read, key); // the public exponent is derived: 65537

    QByteArray qPlusTwo = key.prime2;
    qPlusTwo[qPlusTwo.size() - 1] = char(quint8(qPlusTwo.back()) + 2);
    EXPECT_THROW(rsa.readPrivateKeyFields(fieldsBlob({ key.modulus, key.privateExponent, key.prime1, qPlusTwo }), 0), IdentityFormatError);
    for (qsizetype cut : { 0, 3, 5, 100, int(blob.size()) - 1 })
        EXPECT_THROW(rsa.readPrivateKeyFields(blob.left(cut), 0), IdentityFormatError) << cut;
    EXPECT_THROW(rsa.readPrivateKeyFields(fieldsBlob({ key.modulus, QByteArray(), key.prime1, key.prime2 }), 0), IdentityFormatError);
    QByteArray negative = blob;
    negative[0] = char(0x80);
    EXPECT_THROW(rsa.readPrivateKeyFields(negative, 0), IdentityFormatError);
}

TEST(RsaKeyService, OpensOaepSha256AndRefusesSha1)
{
    RsaKeyService rsa;
    const Json& oaep = identityVectors()["oaep"];
    const RsaPrivateKey key = vectorPrivateKey();
    EXPECT_EQ(rsa.decryptOaep(QByteArray::fromBase64(QByteArray::fromStdString(oaep["session_key_ciphertext_b64"])), key),
        hexBytes(oaep["session_key_hex"]));
    EXPECT_EQ(rsa.decryptOaep(QByteArray::fromBase64(QByteArray::fromStdString(oaep["refresh_credential_ciphertext_b64"])), key),
        QByteArray::fromStdString(oaep["refresh_credential"]));
    for (const QByteArray& bad : { QByteArray::fromBase64(QByteArray::fromStdString(oaep["sha1_ciphertext_b64"])), QByteArray(256, '\x01'),
             QByteArray(10, '\x01'), QByteArray() }) {
        try {
            rsa.decryptOaep(bad, key);
            ADD_FAILURE();
        } catch (const IdentityStateError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("RSA decryption failed"));
        }
    }
}

TEST(RsaKeyService, GeneratesA2048BitKeyThatTheServiceCanSealTo)
{
    RsaKeyService rsa;
    const RsaKeyPair pair = rsa.generateKeyPair();
    EXPECT_TRUE(pair.isComplete());
    EXPECT_EQ(pair.publicKey.exponent, QByteArray::fromHex("010001"));
    EXPECT_EQ(pair.publicKey.modulus.size(), 256);
    const QString spki = rsa.publicKeyToSpkiBase64(pair.publicKey);
    EXPECT_TRUE(spki.startsWith(QStringLiteral("MII")));
    EXPECT_EQ(QByteArray::fromBase64(spki.toLatin1()).size(), 294);

    const QByteArray secret(32, '\x42');
    const std::optional<QByteArray> sealed = oaepEncryptToSpki(spki, secret);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(rsa.decryptOaep(*sealed, pair.privateKey), secret);
    const std::optional<QByteArray> sha1 = oaepEncryptToSpki(spki, secret, OaepHash::sha1);
    ASSERT_TRUE(sha1);
    EXPECT_THROW(rsa.decryptOaep(*sha1, pair.privateKey), IdentityStateError);
    EXPECT_NE(rsa.generateKeyPair().publicKey.modulus, pair.publicKey.modulus);
}

} // namespace
