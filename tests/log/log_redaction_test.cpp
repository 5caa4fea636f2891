#include "app/log/log_redaction.h"
#include "app/telemetry/crash_report_redaction.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* name;
    QString input;
    QString expected;
};

TEST(RedactSensitive, AppliesItsRulesInOrder)
{
    const Case cases[] = {
        { "url with token in query", QStringLiteral("GET https://api.example.com/v1?token=abc&x=1 failed"),
            QStringLiteral("GET <url-redacted> failed") },
        { "url ends at quote and bracket", QStringLiteral("[\"http://a.b/c\"]"), QStringLiteral("[\"<url-redacted>\"]") },
        { "bearer token", QStringLiteral("sent header Bearer eyJhbGciOi.J9-x_y/+="), QStringLiteral("sent header Bearer <redacted>") },
        // Rule 2 takes the token first; rule 4 then takes the word after "Authorization:".
        { "authorization header", QStringLiteral("Authorization: Bearer eyJhbGciOi.J9"),
            QStringLiteral("Authorization: <redacted> <redacted>") },
        { "query fragment outside a url", QStringLiteral("params sid=S3CR3T&lang=en"), QStringLiteral("params sid=<redacted>") },
        { "pair ends at a comma", QStringLiteral("sid=abc, next"), QStringLiteral("sid=<redacted>, next") },
        { "json refresh_token", QStringLiteral("{\"refresh_token\": \"r-123\", \"n\": 1}"),
            QStringLiteral("{\"refresh_token\": \"<redacted>\", \"n\": 1}") },
        { "key colon value", QStringLiteral("password : hunter2 next"), QStringLiteral("password : <redacted> next") },
        { "case ignored", QStringLiteral("API_KEY=zzz"), QStringLiteral("API_KEY=<redacted>") },
        { "word boundary", QStringLiteral("monkey=banana"), QStringLiteral("monkey=banana") },
        { "email in capitals", QStringLiteral("user ADA.LOVELACE@EXAMPLE.ORG signed in"),
            QStringLiteral("user <email-redacted> signed in") },
        { "ipv4 with port", QStringLiteral("connect 203.0.113.7:443 refused"), QStringLiteral("connect <ip-redacted>:443 refused") },
        // The address rule is the dotted IPv4 form only: an IPv6 node address stays, an IPv4
        // address written inside one does not.
        { "ipv6 node address stays", QStringLiteral("dial tcp [2001:db8::7]:443: i/o timeout"),
            QStringLiteral("dial tcp [2001:db8::7]:443: i/o timeout") },
        { "ipv4 inside ipv6", QStringLiteral("peer ::ffff:203.0.113.7 closed"), QStringLiteral("peer ::ffff:<ip-redacted> closed") },
        { "windows profile path", QStringLiteral("C:\\Users\\ada\\AppData\\x.log"), QStringLiteral("C:\\Users\\<user>\\AppData\\x.log") },
        { "home path keeps its prefix", QStringLiteral("open /home/ada/.config/x"), QStringLiteral("open /home/<user>/.config/x") },
        { "mac path", QStringLiteral("/Users/Ada/Library"), QStringLiteral("/Users/<user>/Library") },
        { "unicode space ends a value", QStringLiteral("token=abc\u00a0tail"), QStringLiteral("token=<redacted>\u00a0tail") },
        { "nothing to redact", QStringLiteral("[Tunnel] connected in 120 ms"), QStringLiteral("[Tunnel] connected in 120 ms") },
        { "empty", QString(), QString() },
    };
    for (const Case& c : cases)
        EXPECT_EQ(redactSensitive(c.input), c.expected) << c.name;
    EXPECT_EQ(redactSensitive(QVariant(42)), QStringLiteral("42"));
}

TEST(LogRedaction, MapsAndListsAreRedactedNotDropped)
{
    const QVariantMap map { { QStringLiteral("host"), QStringLiteral("10.1.2.3") },
        { QStringLiteral("tags"), QVariantList { QStringLiteral("a@b.example"), 7, true } } };
    EXPECT_EQ(redactSensitive(QVariant(map)), QStringLiteral("{host: <ip-redacted>, tags: [<email-redacted>, 7, true]}"));
    EXPECT_EQ(redactSensitive(QVariant(QStringList { QStringLiteral("x"), QStringLiteral("y") })), QStringLiteral("[x, y]"));
    EXPECT_EQ(redactSensitive(QVariant(QVariantList {})), QStringLiteral("[]"));
}

TEST(CrashReportRedaction, AppliesItsRulesInOrder)
{
    const Case cases[] = {
        { "email", QStringLiteral("from ada@example.org"), QStringLiteral("from <EMAIL>") },
        { "phone with prefix", QStringLiteral("call +44 2079460958"), QStringLiteral("call <PHONE>") },
        { "millisecond time is a phone", QStringLiteral("at 1700000000123"), QStringLiteral("at <PHONE>") },
        { "ipv4", QStringLiteral("peer 10.20.30.40 down"), QStringLiteral("peer <IP> down") },
        { "full ipv6 only", QStringLiteral("2001:db8:0:0:0:ff00:42:8329 vs ::1"), QStringLiteral("<IPv6> vs ::1") },
        { "profile on drive D", QStringLiteral("D:\\Users\\ada\\dump.dmp"), QStringLiteral("C:\\Users\\<USER>\\dump.dmp") },
        // Crash records name every home folder in the macOS form, whatever the system.
        { "home path", QStringLiteral("/home/ada/core"), QStringLiteral("/Users/<USER>/core") },
        { "secret pair, name too", QStringLiteral("x Token = abc y"), QStringLiteral("x <REDACTED> y") },
        { "uuid", QStringLiteral("id 123E4567-E89B-12D3-A456-4266AB174000."), QStringLiteral("id <UUID>.") },
        // A UUID whose groups hold seven or more digits in a row goes whole, not as a digit run.
        { "uuid with a long digit run", QStringLiteral("session 123e4567-e89b-12d3-a456-426614174000 ended"),
            QStringLiteral("session <UUID> ended") },
        { "uuid of digits only", QStringLiteral("12345678-1234-1234-1234-123456789012"), QStringLiteral("<UUID>") },
        { "uuid beside a phone", QStringLiteral("call 426614174000 or 00000000-0000-0000-0000-000000000000"),
            QStringLiteral("call <PHONE> or <UUID>") },
        { "short numbers stay", QStringLiteral("code 42 of 123456"), QStringLiteral("code 42 of 123456") },
    };
    for (const Case& c : cases)
        EXPECT_EQ(CrashReportRedaction::redact(c.input), c.expected) << c.name;
}

TEST(CrashReportRedaction, TruncateCountsUtf16Units)
{
    const QString long600(600, QLatin1Char('a'));
    const QString cut = CrashReportRedaction::truncate(long600, 512);
    EXPECT_EQ(cut.size(), 526);
    EXPECT_TRUE(cut.endsWith(QLatin1String("...[truncated]")));
    EXPECT_EQ(CrashReportRedaction::truncate(QString(512, QLatin1Char('a')), 512).size(), 512);
    const QString emoji = QStringLiteral("\U0001F600\U0001F600"); // four UTF-16 units
    EXPECT_EQ(CrashReportRedaction::truncate(emoji, 4), emoji);
    EXPECT_EQ(CrashReportRedaction::truncate(emoji, 2), QStringLiteral("\U0001F600...[truncated]"));
}

TEST(CrashReportRedaction, SanitizeValueLimitsDepthWidthAndText)
{
    Json deep = Json::parse(R"({"l1": {"l2": {"l3": {"l4": 1}, "text": "mail ada@example.org"}}, "n": 1.5, "b": true, "z": null})");
    const Json out = CrashReportRedaction::sanitizeValue(deep);
    EXPECT_EQ(out["l1"]["l2"]["l3"], Json("[nested data omitted]"));
    EXPECT_EQ(out["l1"]["l2"]["text"], Json("mail <EMAIL>")) << "a text at that level is kept, redacted";
    EXPECT_EQ(out["n"], Json(1.5));
    EXPECT_EQ(out["b"], Json(true));
    EXPECT_TRUE(out["z"].is_null());

    Json wide = Json::object();
    Json nested = Json::object();
    Json list = Json::array();
    for (int i = 0; i < 40; ++i) {
        wide[std::string("k").append(std::to_string(i))] = i;
        nested[std::string("k").append(std::to_string(i))] = i;
        list.push_back(i);
    }
    wide["nested"] = nested;
    wide["list"] = list;
    wide[std::string(70, 'q')] = std::string(600, 'x');
    wide["token=abc"] = 1;
    const Json sane = CrashReportRedaction::sanitizeValue(wide);
    EXPECT_EQ(sane.size(), 44u) << "every entry of the outermost map";
    EXPECT_EQ(sane["nested"].size(), 32u);
    EXPECT_EQ(sane["list"].size(), 32u);
    const std::string cutKey = std::string(64, 'q') + "...[truncated]";
    ASSERT_TRUE(sane.contains(cutKey));
    EXPECT_EQ(sane[cutKey].get<std::string>().size(), 526u);
    EXPECT_TRUE(sane.contains("<REDACTED>")) << "keys are redacted too";
}

TEST(CrashReportRedaction, KeysThatBecomeEqualKeepTheLaterValue)
{
    const Json in = Json::parse(R"({"a@example.org": 1, "b@example.org": 2, "after": 3})");
    const Json out = CrashReportRedaction::sanitizeValue(in);
    EXPECT_EQ(compactJsonStd(out), R"({"<EMAIL>":2,"after":3})");
}

TEST(CrashReportRedaction, SanitizeExtraKeepsPriorityKeysFirstAndWithinLimits)
{
    Json extra = Json::object();
    for (int i = 0; i < 66; ++i)
        extra["other_" + std::to_string(i)] = "v";
    extra["brand"] = "b";
    extra["crash_type"] = "startup_settings_init_failure";
    extra["rom"] = "r";
    extra["kill_class"] = "k";
    ASSERT_EQ(extra.size(), 70u);
    const Json out = CrashReportRedaction::sanitizeExtra(extra);
    ASSERT_EQ(out.size(), 64u);
    std::vector<std::string> keys;
    for (auto it = out.begin(); it != out.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ((std::vector<std::string>(keys.begin(), keys.begin() + 5)),
        (std::vector<std::string> { "crash_type", "kill_class", "rom", "brand", "other_0" }));
    EXPECT_EQ(keys.back(), "other_59");

    Json heavy = Json::object();
    heavy["crash_type"] = "x";
    for (int i = 0; i < 40; ++i)
        heavy["big_" + std::to_string(i)] = std::string(500, 'y');
    const Json fitted = CrashReportRedaction::sanitizeExtra(heavy);
    EXPECT_LE(compactJson(fitted).size(), 16384);
    EXPECT_GT(compactJson(fitted).size(), 16384 - 600) << "only as many removed as needed";

    // Exactly 16,384 bytes of compact JSON stay whole; one byte more costs the last entry.
    Json exact = Json::object();
    exact["crash_type"] = "x";
    for (int i = 0; compactJson(exact).size() + 520 < 16384; ++i)
        exact["b" + std::to_string(i)] = std::string(500, 'y');
    const qsizetype room = 16384 - compactJson(exact).size() - qsizetype(std::string(R"(,"pad":"")").size());
    exact["pad"] = std::string(size_t(room), 'y');
    ASSERT_EQ(compactJson(exact).size(), 16384);
    EXPECT_EQ(CrashReportRedaction::sanitizeExtra(exact).size(), exact.size());
    Json over = exact;
    over["pad"] = std::string(size_t(room + 1), 'y');
    const Json cut = CrashReportRedaction::sanitizeExtra(over);
    EXPECT_EQ(cut.size(), over.size() - 1);
    EXPECT_FALSE(cut.contains("pad"));
    EXPECT_TRUE(fitted.contains("crash_type"));
    EXPECT_TRUE(CrashReportRedaction::sanitizeExtra(Json::object()).empty());
}

} // namespace
