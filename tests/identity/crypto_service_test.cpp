#include "app/identity/crypto_service.h"

#include "app/identity/identity_errors.h"

#include <gtest/gtest.h>

namespace {

TEST(CryptoService, VerifiesHmacOnlyForTheExact32Bytes)
{
    CryptoService crypto;
    const QByteArray key = "k";
    const QByteArray mac = crypto.hmacSha256("data", key);
    // RFC 4231 test case 2, through the service's own argument order.
    EXPECT_EQ(crypto.hmacSha256("what do ya want for nothing?", "Jefe"),
        QByteArray::fromHex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    EXPECT_TRUE(crypto.verifyHmacSha256("data", mac, key));
    EXPECT_FALSE(crypto.verifyHmacSha256("data", mac.left(31), key));
    EXPECT_FALSE(crypto.verifyHmacSha256("data", mac + 'x', key));
    for (int byte : { 0, 17, 31 }) {
        QByteArray flipped = mac;
        flipped[byte] = char(flipped[byte] ^ 0x01);
        EXPECT_FALSE(crypto.verifyHmacSha256("data", flipped, key)) << byte;
    }
}

TEST(CryptoService, DecodesHexPairsOfEitherCase)
{
    CryptoService crypto;
    EXPECT_EQ(crypto.hexToBytes(QString()), QByteArray());
    EXPECT_EQ(crypto.hexToBytes(QStringLiteral("0A0b")), QByteArray::fromHex("0a0b"));
    try {
        crypto.hexToBytes(QStringLiteral("abc"));
        FAIL();
    } catch (const IdentityFormatError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Hex string has odd length"));
    }
    EXPECT_THROW(crypto.hexToBytes(QStringLiteral("0g")), IdentityFormatError);
    EXPECT_THROW(crypto.hexToBytes(QStringLiteral("+1")), IdentityFormatError);
    EXPECT_THROW(crypto.hexToBytes(QStringLiteral(" 1")), IdentityFormatError);
}

TEST(CryptoService, KeepsAnInstalledKeyOnlyOfExactly32Bytes)
{
    CryptoService crypto;
    EXPECT_THROW(crypto.ensureInitialized(), IdentityStateError);
    // Digests work without a key.
    EXPECT_EQ(crypto.sha256("abc").toHex(), QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

    const QByteArray first(32, 'a');
    crypto.initialize(first);
    EXPECT_TRUE(crypto.isInitialized());
    try {
        crypto.initialize(QByteArray(31, 'b'));
        FAIL();
    } catch (const ArgumentError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Master key must be 32 bytes"));
    }
    EXPECT_EQ(crypto.key(), first);

    crypto.wipeCryptoKey();
    EXPECT_FALSE(crypto.isInitialized());
    EXPECT_THROW(crypto.key(), IdentityStateError);
}

TEST(CryptoService, DrawsFreshRandomBytes)
{
    CryptoService crypto;
    EXPECT_EQ(crypto.generateKey().size(), 32);
    EXPECT_NE(crypto.randomBytes(16), crypto.randomBytes(16));
    EXPECT_EQ(secureRandomBytes(0).size(), 0);
}

TEST(CryptoService, DerivesOneSubKeyPerEntryName)
{
    const QByteArray master(32, '\x11');
    EXPECT_EQ(deriveSubKey(master, QStringLiteral("device_id")), deriveSubKey(master, QStringLiteral("device_id")));
    EXPECT_NE(deriveSubKey(master, QStringLiteral("device_id")), deriveSubKey(master, QStringLiteral("user_id")));
    EXPECT_EQ(deriveSubKey(master, QStringLiteral("device_id")).size(), 32);
}

} // namespace
