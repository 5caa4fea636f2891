#include "app/log/encrypted_log_file.h"
#include "app/log/log_record.h"
#include "app/platform/crypto.h"
#include "tests/support/fixtures.h"
#include "tests/support/known_answer_vectors.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QStringDecoder>

namespace {

const QByteArray kKey = QByteArray(32, '\x11');

// A vector's text with a leading U+FEFF kept; QString::fromStdString would drop it.
QString exactText(const Json& value)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(QByteArray::fromStdString(value.get<std::string>()));
}

TEST(LogRecord, MatchesKnownAnswersBothWays)
{
    const Json vectors = loadVectors(QStringLiteral("diagnostics/twlog1.json"));
    ASSERT_EQ(vectors["records"].size(), 5u);
    for (const Json& v : vectors["records"]) {
        SCOPED_TRACE(v["name"].get<std::string>());
        EXPECT_EQ(encryptLogRecordWithNonce(exactText(v["text"]), hexBytes(v["key"]), hexBytes(v["nonce"])), text(v["record"]));
        EXPECT_EQ(decryptLogRecord(text(v["record"]), hexBytes(v["key"])), exactText(v["text"]));
    }
}

TEST(LogRecord, FieldLengthsAndFreshNonces)
{
    const QString empty = encryptLogRecord(QString(), kKey);
    const QStringList parts = empty.split(QLatin1Char('.'));
    ASSERT_EQ(parts.size(), 3);
    EXPECT_EQ(parts[1].size(), 16);
    EXPECT_FALSE(parts[1].contains(QLatin1Char('=')));
    EXPECT_EQ(parts[2].size(), 24) << "the tag alone";
    EXPECT_TRUE(parts[2].endsWith(QLatin1String("==")));
    EXPECT_NE(encryptLogRecord(QStringLiteral("same"), kKey), encryptLogRecord(QStringLiteral("same"), kKey));
    EXPECT_THROW(encryptLogRecord(QStringLiteral("x"), QByteArray(16, 'k')), CryptoError);
}

TEST(LogRecord, UnreadableLinesAnswerNone)
{
    const QString good = encryptLogRecord(QStringLiteral("[Tag] hello"), kKey);
    const QStringList parts = good.split(QLatin1Char('.'));
    const struct {
        const char* name;
        QString line;
    } cases[] = {
        { "two parts", parts[0] + QLatin1Char('.') + parts[1] },
        { "four parts", good + QStringLiteral(".AAAA") },
        { "other tag", QStringLiteral("twlog2.") + parts[1] + QLatin1Char('.') + parts[2] },
        { "upper-case tag", QStringLiteral("TWLOG1.") + parts[1] + QLatin1Char('.') + parts[2] },
        { "mixed-case tag", QStringLiteral("Twlog1.") + parts[1] + QLatin1Char('.') + parts[2] },
        { "standard alphabet", parts[0] + QLatin1Char('.') + parts[1] + QStringLiteral(".+") + parts[2].mid(1) },
        { "short nonce", parts[0] + QStringLiteral(".AAAAAAAA.") + parts[2] },
        { "empty", QString() },
        { "truncated", good.left(good.size() - 6) },
        { "non-ASCII", good + QStringLiteral("\u00e9") },
    };
    for (const auto& c : cases)
        EXPECT_EQ(decryptLogRecord(c.line, kKey), std::nullopt) << c.name;
    EXPECT_EQ(decryptLogRecord(encryptLogRecord(QStringLiteral("x"), QByteArray(32, '\x22')), kKey), std::nullopt)
        << "sealed under another key";
    EXPECT_EQ(decryptLogRecord(good, QByteArray(5, 'k')), std::nullopt) << "a bad key never throws";
}

TEST(LogRecord, EveryChangedCharacterOfTheSealedPartIsRefused)
{
    // Each character becomes its alphabet neighbour (lowest bit flipped), which for the last
    // character before "=" changes only spare bits: a lenient decoder would still open it.
    const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
    const QByteArray nonce = QByteArray::fromHex("000102030405060708090a0b");
    for (const QString& text : { QString(), QStringLiteral("[ErrorJournal] [proxy-inject] failed") }) {
        const QString good = encryptLogRecordWithNonce(text, kKey, nonce);
        ASSERT_EQ(decryptLogRecord(good, kKey), text);
        const qsizetype sealedStart = good.lastIndexOf(QLatin1Char('.')) + 1;
        for (qsizetype i = sealedStart; i < good.size(); ++i) {
            QString changed = good;
            const qsizetype index = alphabet.indexOf(good[i]);
            changed[i] = index < 0 ? QLatin1Char('A') : alphabet[index ^ 1];
            EXPECT_EQ(decryptLogRecord(changed, kKey), std::nullopt) << "position " << i;
        }
    }
}

TEST(LogRecord, MalformedUtf8IsReplacedNotRefused)
{
    const QByteArray nonce(12, '\x01');
    const QByteArray sealed = Crypto::aes256GcmSeal(kKey, nonce, QByteArray("ok \xff end"));
    const QString line = QStringLiteral("twlog1.") + QString::fromLatin1(nonce.toBase64(QByteArray::Base64UrlEncoding)) + QLatin1Char('.')
        + QString::fromLatin1(sealed.toBase64(QByteArray::Base64UrlEncoding));
    EXPECT_EQ(decryptLogRecord(line, kKey), QStringLiteral("ok \uFFFD end"));
}

TEST(LogRecord, TimestampsCarryMillisecondsAndOptionalMicroseconds)
{
    const QDateTime time = QDateTime::fromString(QStringLiteral("2025-03-04T08:15:30.123Z"), Qt::ISODateWithMs);
    EXPECT_EQ(formatLogTimestamp(time), QStringLiteral("2025-03-04T08:15:30.123Z"));
    EXPECT_EQ(formatLogTimestamp(time, 123456), QStringLiteral("2025-03-04T08:15:30.123456Z"));
    EXPECT_EQ(formatLogTimestamp(time.toOffsetFromUtc(3600)), QStringLiteral("2025-03-04T08:15:30.123Z")) << "always UTC";
}

} // namespace

namespace {

class LogFileReadingTest : public TempAppDataTest { };

TEST_F(LogFileReadingTest, ReaderSkipsBlankForeignAndPartialLines)
{
    const QString file = path(QStringLiteral("mixed.log.enc"));
    const QString partial = encryptLogRecord(QStringLiteral("cut off"), kKey);
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write((encryptLogRecord(QStringLiteral("one"), kKey) + QStringLiteral("\n\n  ") + encryptLogRecord(QStringLiteral("two"), kKey)
        + QStringLiteral("  \r\n") + encryptLogRecord(QStringLiteral("foreign"), QByteArray(32, '\x33'))
        + QStringLiteral("\nnot a record\n") + partial.left(partial.size() - 5))
                  .toLatin1());
    out.close();
    EXPECT_EQ(EncryptedLogFile::readRecords(file, kKey), (QStringList { QStringLiteral("one"), QStringLiteral("two") }));
    EXPECT_TRUE(EncryptedLogFile::readRecords(path(QStringLiteral("missing")), kKey).isEmpty());
}

} // namespace
