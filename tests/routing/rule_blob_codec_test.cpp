#include "app/routing/routing_errors.h"
#include "app/routing/rules/rule_blob_codec.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

namespace {

// Little-endian writers for hand-made blobs, independent of the encoder.
QByteArray u16(quint16 v)
{
    QByteArray out;
    out.append(char(v & 0xFF)).append(char(v >> 8));
    return out;
}
QByteArray u32(quint32 v)
{
    QByteArray out;
    for (int shift : { 0, 8, 16, 24 })
        out.append(char((v >> shift) & 0xFF));
    return out;
}
QByteArray item(const QByteArray& text)
{
    return u16(quint16(text.size())) + text;
}

// "TWRB", version, airport "A1", version "v7", fetched_at 1,700,000,000.
QByteArray header(quint8 version = 1, quint32 high = 0)
{
    return QByteArray("TWRB") + char(version) + char(2) + "A1" + u16(2) + "v7" + u32(1700000000u) + u32(high);
}
constexpr int kHeaderSize = 4 + 1 + 1 + 2 + 2 + 2 + 8; // 20

QString decodeError(const QByteArray& bytes)
{
    try {
        decodeRuleBlob(bytes);
    } catch (const RoutingRulesBinaryDecodeException& e) {
        return e.message();
    } catch (const RuleFormatError& e) {
        return QStringLiteral("format: ") + e.message();
    }
    return QStringLiteral("decoded");
}

AirportRuleSnapshot sample()
{
    AirportRuleSnapshot s;
    s.version = QStringLiteral("2024.05");
    s.airportId = QStringLiteral("AIRPORT_3B71E9D04A62");
    s.fetchedAt = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC).toLocalTime();
    s.directDomains = { QStringLiteral("domain:cn.example"), QStringLiteral("geosite:cn") };
    s.directIps = { QStringLiteral("10.0.0.0/8") };
    s.blockDomains = { QStringLiteral("keyword:ads") };
    s.proxyDomains = { QStringLiteral("full:api.example"), QStringLiteral("域名.测试") };
    return s;
}

struct BadBlob {
    const char* name;
    QByteArray bytes;
    QString message;
};

TEST(RuleBlobCodec, EveryRefusalHasItsExactMessage)
{
    const QByteArray fourLists = u32(0) + u32(0) + u32(0) + u32(0);
    const BadBlob cases[] = {
        { "empty", QByteArray(), QStringLiteral("truncated at offset 0 (need 4, have 0)") },
        { "three bytes", QByteArray("TWR"), QStringLiteral("truncated at offset 0 (need 4, have 3)") },
        { "magic alone", QByteArray("TWRB"), QStringLiteral("truncated at offset 4 (need 1, have 0)") },
        { "bad magic", QByteArray("TWRX") + char(1), QStringLiteral("bad magic 54575258") },
        { "binary magic", QByteArray("\x00\xff\x10\x7f", 4), QStringLiteral("bad magic 00ff107f") },
        { "version 3", QByteArray("TWRB") + char(3), QStringLiteral("unsupported format version 3 (expected 1 or 2)") },
        { "version 0", QByteArray("TWRB") + char(0), QStringLiteral("unsupported format version 0 (expected 1 or 2)") },
        { "airport cut", QByteArray("TWRB") + char(1) + char(5) + "AB", QStringLiteral("truncated at offset 6 (need 5, have 2)") },
        { "version length cut", QByteArray("TWRB") + char(1) + char(0) + char(1),
            QStringLiteral("truncated at offset 6 (need 2, have 1)") },
        { "time cut", QByteArray("TWRB") + char(1) + char(0) + u16(0) + u32(1), QStringLiteral("truncated at offset 12 (need 4, have 0)") },
        { "time too large", header(1, 0x200000) + fourLists,
            QStringLiteral("u64 at offset 12 exceeds the exactly-representable integer range (hi=2097152, lo=1700000000)") },
        { "count far past the bytes", header() + u32(1000000) + QByteArray(10, 'x'),
            QStringLiteral("section count 1000000 exceeds upper bound 5 (remaining bytes 10)") },
        { "count of all ones", header() + u32(0xFFFFFFFFu) + QByteArray(10, 'x'),
            QStringLiteral("section count 4294967295 exceeds upper bound 5 (remaining bytes 10)") },
        { "item longer than the rest", header() + u32(1) + u16(9) + "abc",
            QStringLiteral("truncated at offset %1 (need 9, have 3)").arg(kHeaderSize + 6) },
        { "missing lists", header() + u32(0), QStringLiteral("truncated at offset %1 (need 4, have 0)").arg(kHeaderSize + 4) },
        { "version 2 without its last lists", header(2) + fourLists,
            QStringLiteral("truncated at offset %1 (need 4, have 0)").arg(kHeaderSize + 16) },
        { "malformed UTF-8", header() + u32(1) + item("\xC3\x28") + u32(0) + u32(0) + u32(0),
            QStringLiteral("format: Invalid UTF-8 in rule blob at offset %1").arg(kHeaderSize + 6) },
        { "surrogate in UTF-8", header() + u32(1) + item("\xED\xA0\x80") + u32(0) + u32(0) + u32(0),
            QStringLiteral("format: Invalid UTF-8 in rule blob at offset %1").arg(kHeaderSize + 6) },
        { "overlong UTF-8", QByteArray("TWRB") + char(1) + char(2) + "\xC0\xAF",
            QStringLiteral("format: Invalid UTF-8 in rule blob at offset 6") },
    };
    for (const BadBlob& c : cases)
        EXPECT_EQ(decodeError(c.bytes), c.message) << c.name;
}

TEST(RuleBlobCodec, TruncationAtEveryOffsetFailsWithoutCrashing)
{
    AirportRuleSnapshot s = sample();
    s.blockIps = { QStringLiteral("1.2.3.4") };
    const QByteArray whole = encodeRuleBlob(s);
    for (qsizetype cut = 0; cut < whole.size(); ++cut) {
        // A cut just after a list count leaves too few bytes for it, which the count bound catches first.
        const QString error = decodeError(whole.left(cut));
        EXPECT_TRUE(error.startsWith(QStringLiteral("truncated at offset ")) || error.startsWith(QStringLiteral("section count ")))
            << cut << " " << qPrintable(error);
    }
    EXPECT_EQ(decodeRuleBlob(whole), s);
}

TEST(RuleBlobCodec, HandMadeVersionOneBlobDecodesAndIgnoresTrailingBytes)
{
    const QByteArray blob = header() + u32(2) + item("domain:a.example")
        + item("\xEF\xBB\xBF"
               "full:b")
        + u32(1) + item("10.0.0.0/8") + u32(0) + u32(1) + item("keyword:x") + QByteArray("trailing junk");
    const AirportRuleSnapshot s = decodeRuleBlob(blob);
    EXPECT_EQ(s.airportId, QStringLiteral("A1"));
    EXPECT_EQ(s.version, QStringLiteral("v7"));
    EXPECT_EQ(s.fetchedAt.toSecsSinceEpoch(), 1700000000);
    EXPECT_EQ(s.fetchedAt.timeSpec(), Qt::LocalTime);
    EXPECT_EQ(s.directDomains, (QStringList { QStringLiteral("domain:a.example"), QChar(0xFEFF) + QStringLiteral("full:b") }));
    EXPECT_EQ(s.directIps, QStringList { QStringLiteral("10.0.0.0/8") });
    EXPECT_TRUE(s.blockDomains.isEmpty());
    EXPECT_EQ(s.proxyDomains, QStringList { QStringLiteral("keyword:x") });
    EXPECT_TRUE(s.blockIps.isEmpty());
    EXPECT_TRUE(s.proxyIps.isEmpty());
}

TEST(RuleBlobCodec, VersionFollowsTheIpListsAndTheLayoutIsExact)
{
    AirportRuleSnapshot s;
    s.airportId = QStringLiteral("A1");
    s.version = QStringLiteral("v7");
    s.fetchedAt = QDateTime::fromMSecsSinceEpoch(1700000000999LL, Qt::UTC); // the fraction is dropped
    s.directDomains = { QStringLiteral("a") };
    EXPECT_EQ(encodeRuleBlob(s), header(1) + u32(1) + item("a") + u32(0) + u32(0) + u32(0));
    s.proxyIps = { QStringLiteral("::1") };
    EXPECT_EQ(encodeRuleBlob(s), header(2) + u32(1) + item("a") + u32(0) + u32(0) + u32(0) + u32(0) + u32(1) + item("::1"));
    const AirportRuleSnapshot back = decodeRuleBlob(encodeRuleBlob(s));
    EXPECT_EQ(back.proxyIps, QStringList { QStringLiteral("::1") });
    EXPECT_EQ(back.fetchedAt.toMSecsSinceEpoch(), 1700000000000LL);
}

TEST(RuleBlobCodec, LengthLimitsOfIdentifierVersionAndItems)
{
    AirportRuleSnapshot s = sample();
    s.airportId = QString(255, QLatin1Char('a'));
    s.version = QString(65535, QLatin1Char('v'));
    const AirportRuleSnapshot back = decodeRuleBlob(encodeRuleBlob(s));
    EXPECT_EQ(back.airportId.size(), 255);
    EXPECT_EQ(back.version.size(), 65535);

    s.airportId = QString(128, QChar(0x00E9)); // 256 UTF-8 bytes
    try {
        encodeRuleBlob(s);
        ADD_FAILURE() << "an identifier of 256 bytes encoded";
    } catch (const ArgumentError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("airport_id too long for binary cache format (256 > 255 bytes)"));
    }
    s.airportId = QStringLiteral("A1");
    s.version = QString(65536, QLatin1Char('v'));
    try {
        encodeRuleBlob(s);
        ADD_FAILURE() << "a version of 65,536 bytes encoded";
    } catch (const ArgumentError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("version too long for binary cache format (65536 > 65535 bytes)"));
    }

    s.version = QStringLiteral("v");
    s.blockDomains = { QString(65535, QLatin1Char('x')), QString(65536, QLatin1Char('y')), QStringLiteral("kept") };
    const QByteArray blob = encodeRuleBlob(s);
    const AirportRuleSnapshot kept = decodeRuleBlob(blob);
    ASSERT_EQ(kept.blockDomains.size(), 2);
    EXPECT_EQ(kept.blockDomains[0].size(), 65535);
    EXPECT_EQ(kept.blockDomains[1], QStringLiteral("kept"));
    EXPECT_FALSE(blob.contains(QByteArray(65536, 'y').left(40000)));
}

TEST(RuleBlobCodec, GeneratedPacksSurviveTheRoundTrip)
{
    QRandomGenerator rng(27);
    QStringList alphabet;
    for (QChar c : QStringLiteral("abcxyz0189.-:*/@_"))
        alphabet.append(QString(c));
    alphabet << QString(QChar(0x4E2D)) << QString(QChar(0x00E9)) << QString::fromUcs4(U"\U0001F600");
    for (int round = 0; round < 60; ++round) {
        AirportRuleSnapshot s;
        s.airportId = QStringLiteral("AIRPORT_%1").arg(round);
        s.version = QStringLiteral("v%1").arg(rng.bounded(100000));
        s.fetchedAt = QDateTime::fromSecsSinceEpoch(qint64(rng.bounded(4000000000u)), Qt::UTC).toLocalTime();
        for (QStringList* list : s.lists()) {
            const int n = round % 7 == 0 ? 0 : int(rng.bounded(40));
            for (int i = 0; i < n; ++i) {
                QString text;
                const int len = int(rng.bounded(30));
                for (int k = 0; k < len; ++k)
                    text += alphabet[int(rng.bounded(int(alphabet.size())))];
                list->append(text);
            }
        }
        if (round % 3 == 0) {
            s.blockIps.clear();
            s.proxyIps.clear();
        }
        const QByteArray blob = encodeRuleBlob(s);
        EXPECT_EQ(quint8(blob[4]), s.blockIps.isEmpty() && s.proxyIps.isEmpty() ? 1 : 2);
        EXPECT_EQ(decodeRuleBlob(blob), s) << "round " << round;
    }
}

} // namespace
