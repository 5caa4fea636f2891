// The stored form of a personal subscription: key order, what is left out and written as
// null, local date-times with three or six fraction digits, and which objects read as an
// entry. The tests run in Asia/Shanghai (UTC+8, no daylight saving time), so local and UTC
// texts differ by eight hours.

#include "app/egress/own_sources/user_subscription.h"
#include "tests/egress/shanghai_time_zone.h"

#include <gtest/gtest.h>

namespace {

// Checks the stored JSON of a subscription in both directions: sample entries are encoded and
// compared as exact text, then parsed, read with fromJson and compared with the originals. Tables
// then drive the date-time parser and the object reader through accepted and rejected input. The
// time zone member is set up before each test body and undone after it, and the expected local
// texts hold only while it is in force.
class UserSubscriptionRecord : public ::testing::Test {
protected:
    ShanghaiTimeZone zone;
};

// 2025-03-01T06:05:09.123Z
constexpr qint64 kAddedMicros = 1740809109123000;

// Sets just the three required fields, so the tests see the defaults of the others: an empty name,
// a null lastUpdatedAt, a nodeCount of 0 and no exit.
UserSubscription plainEntry()
{
    UserSubscription entry;
    entry.id = QStringLiteral("chain-1740809109123000");
    entry.url = QStringLiteral("https://a.example/sub?token=t1");
    entry.addedAtMicros = kAddedMicros;
    return entry;
}

TEST_F(UserSubscriptionRecord, TheStoredFormKeepsKeyOrderWritesNullAndLeavesOutAnAbsentExit)
{
    UserSubscription fetched = plainEntry();
    fetched.id = QStringLiteral("b");
    fetched.name = QStringLiteral("Home");
    // The extra 456 microseconds force the six-digit form, .123456. The update time below is a
    // whole 60 seconds later than kAddedMicros, so it keeps three digits and reads 14:06:09.123.
    fetched.addedAtMicros = kAddedMicros + 456;
    fetched.lastUpdatedAtMicros = kAddedMicros + 60'000'000;
    fetched.nodeCount = 3;
    fetched.chainExitNodeKey = QStringLiteral("k1");
    fetched.chainExitNodeName = QStringLiteral("Tokyo 1");

    const QString text = encodeUserSubscriptions({ plainEntry(), fetched });
    // Comparing text rather than parsed objects is what pins the key order, and the difference
    // between a null lastUpdatedAt and exit keys that are missing altogether.
    EXPECT_EQ(text,
        QStringLiteral(
            R"([{"id":"chain-1740809109123000","url":"https://a.example/sub?token=t1","name":"","addedAt":"2025-03-01T14:05:09.123",)"
            R"("lastUpdatedAt":null,"nodeCount":0},)"
            R"({"id":"b","url":"https://a.example/sub?token=t1","name":"Home","addedAt":"2025-03-01T14:05:09.123456",)"
            R"("lastUpdatedAt":"2025-03-01T14:06:09.123","nodeCount":3,"chainExitNodeKey":"k1","chainExitNodeName":"Tokyo 1"}])"));

    // Read back, both entries are what was written.
    const std::optional<Json> parsed = parseJson(text.toUtf8());
    ASSERT_TRUE(parsed && parsed->is_array() && parsed->size() == 2);
    EXPECT_EQ(UserSubscription::fromJson((*parsed)[0]), plainEntry());
    EXPECT_EQ(UserSubscription::fromJson((*parsed)[1]), fetched);
}

TEST_F(UserSubscriptionRecord, AnEmptyExitKeyIsStoredButIsNoExit)
{
    UserSubscription entry = plainEntry();
    // A null QString still gives the optional a value, so the key is written as "" although
    // hasChainExit() says no.
    entry.chainExitNodeKey = QString();
    EXPECT_FALSE(entry.hasChainExit());
    EXPECT_TRUE(compactJsonText(entry.toJson()).endsWith(QStringLiteral(R"("nodeCount":0,"chainExitNodeKey":""})")));
}

TEST_F(UserSubscriptionRecord, DateTimesWithAndWithoutZoneNameTheSameInstant)
{
    struct Case {
        const char* text;
        std::optional<qint64> micros;
    };
    // The offset is subtracted to reach UTC: 01:05:09 at -0500 is 06:05:09Z. A seventh fraction
    // digit is cut off, not rounded, so .1234567 gives 123456 microseconds. Missing seconds count
    // as zero, which is 9.123 s earlier, and a bare date means local midnight. Impossible dates
    // are refused instead of rolling over.
    const Case cases[] = {
        { "2025-03-01T06:05:09.123Z", kAddedMicros },
        { "2025-03-01T14:05:09.123+08:00", kAddedMicros },
        { "2025-03-01T01:05:09.123-0500", kAddedMicros },
        { "2025-03-01T14:05:09.123", kAddedMicros }, // local
        { "2025-03-01 14:05:09.123", kAddedMicros },
        { "2025-03-01T14:05:09.123456", kAddedMicros + 456 },
        { "2025-03-01T06:05:09.1234567Z", kAddedMicros + 456 },
        { "2025-03-01T14:05", kAddedMicros - 9'123'000 },
        { "2025-03-01", kAddedMicros - (14 * 3600 + 5 * 60 + 9) * 1'000'000LL - 123'000 },
        { "", std::nullopt },
        { "yesterday", std::nullopt },
        { "2025-02-30T10:00:00", std::nullopt },
        { "2025-03-01T25:00:00", std::nullopt },
        { "2025-03-01T10:00:00+24:00", std::nullopt },
        { "1740809109123", std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseIsoDateTimeMicros(QString::fromUtf8(c.text)), c.micros) << c.text;

    EXPECT_EQ(formatLocalDateTimeMicros(kAddedMicros), QStringLiteral("2025-03-01T14:05:09.123"));
    // Taking off the 123 ms and adding 1 microsecond leaves .000001, which shows that the
    // six-digit form keeps its leading zeros.
    EXPECT_EQ(formatLocalDateTimeMicros(kAddedMicros - 123'000 + 1), QStringLiteral("2025-03-01T14:05:09.000001"));
    EXPECT_EQ(formatLocalDateTimeMicros(0), QStringLiteral("1970-01-01T08:00:00.000"));
}

TEST_F(UserSubscriptionRecord, ObjectsReadAsEntryOrAreMalformed)
{
    struct Case {
        const char* json;
        bool valid;
    };
    // The id, url and addedAt must be present as strings, while the other known members may be
    // missing or null and unknown ones are ignored. An optional member of the wrong type still
    // rejects the whole object: 2.5 and "2" are not converted to a count.
    const Case cases[] = {
        { R"({"id":"a","url":"u","addedAt":"2025-03-01T06:05:09.123Z"})", true },
        { R"({"id":"a","url":"u","addedAt":"2025-03-01T06:05:09.123Z","name":null,"lastUpdatedAt":null,"nodeCount":null,)"
          R"("chainExitNodeKey":null,"chainExitNodeName":null,"extra":[1]})",
            true },
        { R"({"id":"a","url":"u","addedAt":"2025-03-01T06:05:09.123Z","nodeCount":7})", true },
        { R"({"url":"u","addedAt":"2025-03-01T06:05:09.123Z"})", false },
        { R"({"id":1,"url":"u","addedAt":"2025-03-01T06:05:09.123Z"})", false },
        { R"({"id":"a","addedAt":"2025-03-01T06:05:09.123Z"})", false },
        { R"({"id":"a","url":"u"})", false },
        { R"({"id":"a","url":"u","addedAt":1740809109123})", false },
        { R"({"id":"a","url":"u","addedAt":"not a date"})", false },
        { R"({"id":"a","url":"u","addedAt":"2025-03-01T06:05:09.123Z","nodeCount":2.5})", false },
        { R"({"id":"a","url":"u","addedAt":"2025-03-01T06:05:09.123Z","nodeCount":"2"})", false },
        { R"({"id":"a","url":"u","addedAt":"2025-03-01T06:05:09.123Z","name":5})", false },
        { R"({"id":"a","url":"u","addedAt":"2025-03-01T06:05:09.123Z","lastUpdatedAt":"soon"})", false },
        { R"({"id":"a","url":"u","addedAt":"2025-03-01T06:05:09.123Z","chainExitNodeKey":true})", false },
        { R"({"id":"a","url":"u","addedAt":"2025-03-01T06:05:09.123Z","chainExitNodeName":{}})", false },
    };
    for (const Case& c : cases) {
        const std::optional<Json> json = parseJson(std::string(c.json));
        ASSERT_TRUE(json) << c.json;
        QString error;
        const std::optional<UserSubscription> entry = UserSubscription::fromJson(*json, &error);
        EXPECT_EQ(entry.has_value(), c.valid) << c.json;
        // The error text must be filled exactly when no entry comes back, so a caller can rely on
        // either sign.
        EXPECT_EQ(error.isEmpty(), c.valid) << c.json;
    }

    const std::optional<UserSubscription> defaults
        = UserSubscription::fromJson(Json { { "id", "a" }, { "url", " u " }, { "addedAt", "2025-03-01T06:05:09.123Z" } });
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->name, QString());
    EXPECT_EQ(defaults->url, QStringLiteral(" u ")); // kept as stored
    EXPECT_EQ(defaults->nodeCount, 0);
    EXPECT_EQ(defaults->lastUpdatedAtMicros, std::nullopt);
    EXPECT_EQ(defaults->chainExitNodeKey, std::nullopt);
}

} // namespace
