#include "app/platform/crypto.h"
#include "app/storage/legacy_passphrase_provider.h"
#include "app/storage/secure_envelope.h"
#include "app/storage/secure_storage_state_error.h"
#include "tests/support/known_answer_vectors.h"

#include <gtest/gtest.h>

#include <QStringDecoder>

namespace {

const QByteArray kKey = QByteArray::fromHex("00112233445566778899aabbccddeeff102132435465768798a9bacbdcedfe0f");

// A vector's text with a leading U+FEFF kept; QString::fromStdString would drop it.
QString exactText(const Json& value)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(QByteArray::fromStdString(value.get<std::string>()));
}

QByteArray body(const QString& envelope, const char* prefix)
{
    return QByteArray::fromBase64(envelope.mid(int(strlen(prefix))).toLatin1());
}

QString envelopeOf(const char* prefix, const QByteArray& bytes)
{
    return QString::fromLatin1(prefix) + QString::fromLatin1(bytes.toBase64());
}

SecureEnvelope::Generation generationOf(const QString& prefix)
{
    return prefix == QLatin1String(SecureEnvelope::kPrefixV2) ? SecureEnvelope::Generation::V2 : SecureEnvelope::Generation::V3;
}

TEST(SecureEnvelope, SubKeysMatchKnownAnswers)
{
    const Json vectors = loadVectors(QStringLiteral("storage/envelopes.json"));
    ASSERT_EQ(text(vectors["subKeyLabel"]), QString::fromLatin1(SecureEnvelope::kSubKeyLabel));
    ASSERT_EQ(vectors["subKeys"].size(), 2u);
    for (const Json& v : vectors["subKeys"])
        EXPECT_EQ(SecureEnvelope::subKey(hexBytes(v["key"]), text(v["prefKey"])), hexBytes(v["subKey"]));
}

TEST(SecureEnvelope, GcmEnvelopesMatchKnownAnswersBothWays)
{
    const Json vectors = loadVectors(QStringLiteral("storage/envelopes.json"));
    ASSERT_GE(vectors["gcm"].size(), 7u);
    for (const Json& v : vectors["gcm"]) {
        SCOPED_TRACE(v["name"].get<std::string>());
        const QString prefix = text(v["prefix"]);
        const QString envelope = text(v["envelope"]);
        const QString value = exactText(v["value"]);
        if (prefix == QLatin1String(SecureEnvelope::kPrefixV3)) {
            EXPECT_EQ(SecureEnvelope::sealWithNonce(value, text(v["prefKey"]), hexBytes(v["key"]), hexBytes(v["nonce"])), envelope);
        }
        EXPECT_EQ(SecureEnvelope::openWith(hexBytes(v["key"]), envelope, text(v["prefKey"]), generationOf(prefix)), value);
    }
}

TEST(SecureEnvelope, LegacyV1KeyAndEnvelopesMatchKnownAnswers)
{
    const Json vectors = loadVectors(QStringLiteral("storage/envelopes.json"));
    ASSERT_EQ(vectors["legacyV1Keys"].size(), 3u);
    for (const Json& v : vectors["legacyV1Keys"]) {
        SCOPED_TRACE(v["name"].get<std::string>());
        LegacyV1KeyInputs inputs;
        inputs.passphrase = text(v["passphrase"]);
        if (!v["hostName"].is_null())
            inputs.hostName = text(v["hostName"]);
        inputs.platform = text(v["platform"]);
        if (!v["osVersion"].is_null())
            inputs.osVersion = text(v["osVersion"]);
        inputs.home = text(v["home"]);
        EXPECT_EQ(SecureEnvelope::legacyV1Key(inputs), hexBytes(v["key"]));
    }
    EXPECT_EQ(text(vectors["legacyV1Keys"][0]["passphrase"]), QString::fromLatin1(LegacyPassphraseProvider::kDefaultPassphrase));
    ASSERT_EQ(vectors["legacyV1"].size(), 4u);
    for (const Json& v : vectors["legacyV1"]) {
        SCOPED_TRACE(v["name"].get<std::string>());
        EXPECT_EQ(SecureEnvelope::openLegacyV1(text(v["envelope"]), hexBytes(v["key"])), exactText(v["value"]));
    }
}

TEST(SecureEnvelope, EmptyValueSealsToTheShortestBodyAndOpens)
{
    const QString sealed = SecureEnvelope::sealWithNonce(QString(), QStringLiteral("secure_device_id"), kKey, Crypto::randomBytes(12));
    EXPECT_TRUE(sealed.startsWith(QLatin1String("ENCv3:")));
    EXPECT_EQ(sealed.size() - 6, 40);
    EXPECT_EQ(body(sealed, "ENCv3:").size(), 28);
    EXPECT_EQ(SecureEnvelope::openV3With(kKey, sealed, QStringLiteral("secure_device_id")), QString());
}

TEST(SecureEnvelope, EveryTamperedByteIsRefused)
{
    const QString pref = QStringLiteral("secure_device_id");
    const QString v3 = SecureEnvelope::sealWithNonce(QStringLiteral("dev-7f3a91c2"), pref, kKey, Crypto::randomBytes(12));
    const QByteArray v3Body = body(v3, "ENCv3:");
    for (int i = 0; i < v3Body.size(); ++i) {
        QByteArray tampered = v3Body;
        tampered[i] = char(tampered[i] ^ 0x80);
        EXPECT_EQ(SecureEnvelope::openV3With(kKey, envelopeOf("ENCv3:", tampered), pref), std::nullopt) << "v3 byte " << i;
    }

    const Json vectors = loadVectors(QStringLiteral("storage/envelopes.json"));
    const Json& v1 = vectors["legacyV1"][1];
    const QByteArray v1Key = hexBytes(v1["key"]);
    const QByteArray v1Body = body(text(v1["envelope"]), "ENC:");
    ASSERT_GT(v1Body.size(), 48);
    for (int i = 0; i < v1Body.size(); ++i) {
        QByteArray tampered = v1Body;
        tampered[i] = char(tampered[i] ^ 0x01); // one bit, as in the tag-bit case
        EXPECT_EQ(SecureEnvelope::openLegacyV1(envelopeOf("ENC:", tampered), v1Key), std::nullopt) << "v1 byte " << i;
    }
}

TEST(SecureEnvelope, MalformedEnvelopesAnswerNone)
{
    const QString pref = QStringLiteral("secure_device_id");
    QByteArray invalidUtf8Key = SecureEnvelope::subKey(kKey, pref);
    const QByteArray nonce(12, '\x07');
    const QString badUtf8 = envelopeOf("ENCv3:", nonce + Crypto::aes256GcmSeal(invalidUtf8Key, nonce, "\xff\xfe ok"));

    const struct {
        const char* name;
        QString stored;
    } cases[] = {
        { "27-byte body", envelopeOf("ENCv3:", QByteArray(27, 'a')) },
        { "empty body", QStringLiteral("ENCv3:") },
        { "not base64", QStringLiteral("ENCv3:@@@@not-base64@@@@@@@@@@@@@@@@@@@@@@@") },
        { "non-ASCII body", QStringLiteral("ENCv3:DAsKCQgHBgUEAwIBw8ezsPkrm2eQPGO7OHEvIw\u00e9=") },
        { "malformed UTF-8 plaintext", badUtf8 },
        { "v2 prefix under v3", QStringLiteral("ENCv2:") + SecureEnvelope::sealWithNonce(QStringLiteral("x"), pref, kKey, nonce).mid(6) },
        { "lower-case prefix", QStringLiteral("encv3:") + SecureEnvelope::sealWithNonce(QStringLiteral("x"), pref, kKey, nonce).mid(6) },
    };
    for (const auto& c : cases)
        EXPECT_EQ(SecureEnvelope::openV3With(kKey, c.stored, pref), std::nullopt) << c.name;

    EXPECT_EQ(
        SecureEnvelope::openWith(kKey, envelopeOf("ENCv2:", QByteArray(27, 'a')), pref, SecureEnvelope::Generation::V2), std::nullopt);
    EXPECT_EQ(SecureEnvelope::openLegacyV1(envelopeOf("ENC:", QByteArray(47, 'a')), kKey), std::nullopt);
    EXPECT_EQ(SecureEnvelope::openLegacyV1(QStringLiteral("ENCv3:abcd"), kKey), std::nullopt);
    EXPECT_EQ(SecureEnvelope::openV3With(QByteArray(16, 'k'), SecureEnvelope::sealWithNonce(QStringLiteral("x"), pref, kKey, nonce), pref),
        std::nullopt)
        << "a key of the wrong length is refused, not thrown";
}

TEST(SecureEnvelope, ValueIsBoundToItsPreferenceKeyAndNoncesAreFresh)
{
    SealKeyState state { kKey, QStringLiteral("legacy_full") };
    const QString a = SecureEnvelope::seal(QStringLiteral("v"), QStringLiteral("secure_device_id"), state, &Crypto::randomBytes);
    const QString b = SecureEnvelope::seal(QStringLiteral("v"), QStringLiteral("secure_device_id"), state, &Crypto::randomBytes);
    EXPECT_NE(a, b);
    EXPECT_EQ(SecureEnvelope::openV3With(kKey, b, QStringLiteral("secure_device_id")), QStringLiteral("v"));
    EXPECT_EQ(SecureEnvelope::openV3With(kKey, a, QStringLiteral("secure_device_id_copy")), std::nullopt);
    EXPECT_EQ(SecureEnvelope::openV3With(Crypto::randomBytes(32), a, QStringLiteral("secure_device_id")), std::nullopt);
}

TEST(SecureEnvelope, SealRefusesWithoutAWriteKey)
{
    const struct {
        const char* name;
        SealKeyState state;
        const char* message;
    } cases[] = {
        { "no master key", { std::nullopt, QStringLiteral("legacy_full") }, "secure storage has no write key" },
        { "locked source", { kKey, QStringLiteral("locked") }, "secure storage has no write key" },
        { "empty source", { kKey, QString() }, "secure storage has no write key" },
        { "wrap before ready", { kKey, QStringLiteral("canonical"), true, false }, "secure storage seal gate closed" },
    };
    for (const auto& c : cases) {
        int draws = 0;
        try {
            SecureEnvelope::seal(QStringLiteral("v"), QStringLiteral("secure_device_id"), c.state, [&draws](int n) {
                ++draws;
                return QByteArray(n, 'n');
            });
            ADD_FAILURE() << c.name << ": sealed";
        } catch (const SecureStorageStateError& error) {
            EXPECT_EQ(error.message(), QString::fromLatin1(c.message)) << c.name;
        }
        EXPECT_EQ(draws, 0) << c.name;
    }
    for (const char* source : { "canonical", "legacy_full", "legacy_absent", "legacy_noid_proven", "legacy_waived" })
        EXPECT_NO_THROW(SecureEnvelope::seal(
            QStringLiteral("v"), QStringLiteral("k"), SealKeyState { kKey, QString::fromLatin1(source), true, true }, &Crypto::randomBytes))
            << source;
}

TEST(SecureEnvelope, OpenAnyTriesTheKeysThatFitThePrefix)
{
    const QString pref = QStringLiteral("secure_device_id");
    const QByteArray derived = Crypto::randomBytes(32);
    const QString underDerived = SecureEnvelope::sealWithNonce(QStringLiteral("from derived"), pref, derived, Crypto::randomBytes(12));
    const Json vectors = loadVectors(QStringLiteral("storage/envelopes.json"));
    const Json& v2 = vectors["gcm"][4];
    const Json& v1 = vectors["legacyV1"][0];

    int v1Computations = 0;
    EnvelopeOpenKeys keys;
    keys.v3Keys = { kKey, Crypto::randomBytes(32), derived };
    keys.legacyV1Key = [&] {
        ++v1Computations;
        return std::optional<QByteArray>(hexBytes(v1["key"]));
    };
    EXPECT_EQ(SecureEnvelope::openAny(underDerived, pref, keys), QStringLiteral("from derived"));
    EXPECT_EQ(SecureEnvelope::openAny(text(v2["envelope"]), text(v2["prefKey"]), keys), std::nullopt) << "no v2 key derived yet";
    EXPECT_EQ(v1Computations, 0);
    EXPECT_EQ(SecureEnvelope::openAny(text(v1["envelope"]), pref, keys), text(v1["value"]));
    EXPECT_EQ(v1Computations, 1);

    keys.legacyV2Key = hexBytes(v2["key"]);
    EXPECT_EQ(SecureEnvelope::openAny(text(v2["envelope"]), text(v2["prefKey"]), keys), text(v2["value"]));
    EXPECT_EQ(SecureEnvelope::openAny(QStringLiteral("plain text"), pref, keys), std::nullopt);
    keys.v3Keys = { kKey };
    EXPECT_EQ(SecureEnvelope::openAny(underDerived, pref, keys), std::nullopt);
}

} // namespace

TEST(SecureEnvelope, LargeValuesSealAndOpenAsTheSmallOnesDo)
{
    // 300,000 characters span many of the slices a large value is encoded and decoded in.
    QString value;
    for (int i = 0; i < 30000; ++i)
        value += QStringLiteral("node-%1 ✓").arg(i, 2, 10, QLatin1Char('0')).left(10);
    const QByteArray nonce = QByteArray::fromHex("0102030405060708090a0b0c");
    const QString sealed = SecureEnvelope::sealWithNonce(value, QStringLiteral("secure_subscription_nodes_snapshot"), kKey, nonce);

    // The text is the prefix and the base64 of nonce, ciphertext and tag, written in one go.
    const QByteArray entryKey = SecureEnvelope::subKey(kKey, QStringLiteral("secure_subscription_nodes_snapshot"));
    EXPECT_EQ(sealed, envelopeOf(SecureEnvelope::kPrefixV3, nonce + Crypto::aes256GcmSeal(entryKey, nonce, value.toUtf8())));
    EXPECT_EQ(SecureEnvelope::openWith(kKey, sealed, QStringLiteral("secure_subscription_nodes_snapshot"), SecureEnvelope::Generation::V3),
        value);
}

TEST(SecureEnvelope, ABodyWithoutItsPaddingStillOpens)
{
    const QByteArray nonce = QByteArray::fromHex("0102030405060708090a0b0c");
    const QString padded = SecureEnvelope::sealWithNonce(QStringLiteral("v"), QStringLiteral("secure_k"), kKey, nonce);
    ASSERT_TRUE(padded.endsWith(QLatin1Char('=')));
    QString unpadded = padded;
    while (unpadded.endsWith(QLatin1Char('=')))
        unpadded.chop(1);
    EXPECT_EQ(SecureEnvelope::openWith(kKey, unpadded, QStringLiteral("secure_k"), SecureEnvelope::Generation::V3), QStringLiteral("v"));
    // Padding anywhere but at the end is no body.
    EXPECT_EQ(SecureEnvelope::openWith(kKey, padded.left(12) + QStringLiteral("====") + padded.mid(12), QStringLiteral("secure_k"),
                  SecureEnvelope::Generation::V3),
        std::nullopt);
}

// The preferences file keeps a long Latin-1 text as its bytes; opened from them, an envelope
// answers what its text answers, opened or not.
TEST(SecureEnvelope, TheBytesOfAnEnvelopeOpenAsItsTextDoes)
{
    const QString pref = QStringLiteral("secure_subscription_nodes_snapshot");
    const QByteArray nonce = QByteArray::fromHex("0102030405060708090a0b0c");
    const QString small = SecureEnvelope::sealWithNonce(QStringLiteral("v ✓"), pref, kKey, nonce);
    const QString large = SecureEnvelope::sealWithNonce(QString(300000, QLatin1Char('n')) + QStringLiteral("é"), pref, kKey, nonce);
    QString unpadded = small;
    while (unpadded.endsWith(QLatin1Char('=')))
        unpadded.chop(1);
    QString urlSafe = large;
    urlSafe.replace(QLatin1Char('+'), QLatin1Char('-')).replace(QLatin1Char('/'), QLatin1Char('_'));
    ASSERT_NE(urlSafe, large);
    const struct {
        const char* name;
        QString stored;
        bool opens;
    } cases[] = {
        { "small", small, true },
        { "large", large, true },
        { "without its padding", unpadded, true },
        { "one '=' too many", small + QStringLiteral("="), false },
        { "padding inside", small.left(12) + QStringLiteral("====") + small.mid(12), false },
        { "a blank inside", small.left(12) + QStringLiteral(" ") + small.mid(13), false },
        { "the URL-safe alphabet", urlSafe, false },
        { "a Latin-1 letter in the body", small.left(12) + QStringLiteral("é") + small.mid(13), false },
        { "a Latin-1 letter, no padding", unpadded.left(12) + QStringLiteral("é") + unpadded.mid(13), false },
        { "27-byte body", envelopeOf("ENCv3:", QByteArray(27, 'a')), false },
        { "empty body", QStringLiteral("ENCv3:"), false },
        { "a v2 envelope", QStringLiteral("ENCv2:") + small.mid(6), false },
        { "lower-case prefix", QStringLiteral("encv3:") + small.mid(6), false },
        { "another key's", SecureEnvelope::sealWithNonce(QStringLiteral("v"), pref, QByteArray(32, 'k'), nonce), false },
    };
    for (const auto& c : cases) {
        const std::optional<QString> fromText = SecureEnvelope::openV3With(kKey, c.stored, pref);
        EXPECT_EQ(fromText.has_value(), c.opens) << c.name;
        EXPECT_EQ(SecureEnvelope::openV3Latin1(kKey, c.stored.toLatin1(), pref), fromText) << c.name;
    }
}

TEST(CryptoBase64, DecodesStandardBase64AndNothingElse)
{
    const struct {
        const char* text;
        std::optional<QByteArray> bytes;
    } cases[] = {
        { "", QByteArray() },
        { "QUJD", QByteArray("ABC") },
        { "QUI=", QByteArray("AB") },
        { "QQ==", QByteArray("A") },
        { "+/+/", QByteArray::fromHex("fbffbf") },
        { "QUI", std::nullopt }, // not whole groups
        { "QQ==QUJD", std::nullopt }, // padding inside
        { "QU=D", std::nullopt },
        { "Q===", std::nullopt },
        { "QU JD", std::nullopt },
        { "QUJD\n", std::nullopt },
        { "QUJ-", std::nullopt }, // the URL alphabet is another one
        { "QUJé", std::nullopt },
    };
    for (const auto& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(Crypto::decodeBase64(text), c.bytes) << c.text;
        EXPECT_EQ(Crypto::decodeBase64(QByteArrayView(text.toLatin1())), c.bytes) << c.text << " as Latin-1 bytes";
    }

    QByteArray large(200001, Qt::Uninitialized);
    for (qsizetype i = 0; i < large.size(); ++i)
        large[i] = char(i * 7 + 3);
    EXPECT_EQ(Crypto::decodeBase64(QString::fromLatin1(large.toBase64())), large) << "across slices";
    EXPECT_EQ(Crypto::decodeBase64(QByteArrayView(large.toBase64())), large) << "across slices, as bytes";
}
