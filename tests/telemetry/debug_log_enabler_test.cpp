#include "app/log/encrypted_log_file.h"
#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/telemetry/debug_log_enabler.h"
#include "tests/support/await_task.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>

using namespace std::chrono_literals;

namespace {

const QDateTime kDebugLogEnablerTestNow = QDateTime::fromString(QStringLiteral("2026-12-16T08:00:00.000Z"), Qt::ISODateWithMs);

class DebugLogEnablerTest : public TempAppDataTest {
protected:
    DebugLogEnablerTest()
    {
        time.clock.setWallTime(kDebugLogEnablerTestNow);
        DebugLogEnabler::Dependencies deps;
        deps.logger = &logger;
        deps.clock = &time.clock;
        deps.random = [this](int n) { return QByteArray(n, char('a' + keys++)); };
        deps.clientTransportMode = [this] { return mode; };
        enabler = std::make_unique<DebugLogEnabler>(deps);
    }

    // "<expiry>.<hex>.<hex>" expiring the given time from now.
    static QString token(qint64 secondsFromNow, const char* tail = "ab12.CD34")
    {
        return QString::number(kDebugLogEnablerTestNow.toSecsSinceEpoch() + secondsFromNow) + QLatin1Char('.') + QString::fromLatin1(tail);
    }
    static DebugTokenGrant grant(const QString& token, qint64 lifetimeSeconds = 1800, bool valid = true)
    {
        return DebugTokenGrant::fromReply(
            Json { { "valid", valid }, { "debug_token", token.toStdString() }, { "expires_in", lifetimeSeconds } });
    }
    // The failure's message, or "" when the enable succeeded.
    QString failureOf(QCoro::Task<void> task)
    {
        try {
            awaitTaskReal(std::move(task));
        } catch (const AppError& e) {
            return e.message();
        }
        return {};
    }
    QString debugLog() const { return path(QStringLiteral("Tarnwell/logs/debug.log.enc")); }

    ScopedVirtualClock time;
    SecureLogger logger;
    QString mode = QStringLiteral("v3-required");
    int keys = 0;
    std::unique_ptr<DebugLogEnabler> enabler;
    DebugLogEnabler::ScopeCheck sameScope = [] { return true; };
};

TEST_F(DebugLogEnablerTest, EachRefusalHasItsText)
{
    struct Case {
        const char* name;
        DebugTokenGrant grant;
        DebugLogEnabler::ScopeCheck scope;
        const char* mode;
        const char* text;
    };
    const DebugLogEnabler::ScopeCheck ok = [] { return true; };
    const Case cases[] = {
        { "scope changed", grant(token(600)), [] { return false; }, "v3-required", "debug grant scope changed; retry 2FA" },
        { "scope check throws", grant(token(600)), []() -> bool { throw AppError(QStringLiteral("x"), QStringLiteral("gone")); },
            "v3-required", "debug grant scope changed; retry 2FA" },
        { "no transport mode", grant(token(600)), ok, "", "invalid client transport mode" },
        { "legacy transport", grant(token(600)), ok, "legacy", "invalid client transport mode" },
        { "not valid", grant(token(600), 1800, false), ok, "v3-required", "invalid or expired debug token grant" },
        { "letter in the expiry", grant(QStringLiteral("17974a8000.ab.cd")), ok, "v3-required", "invalid or expired debug token grant" },
        { "no lifetime", grant(token(600), 0), ok, "v3-required", "invalid or expired debug token grant" },
        { "expired token", grant(token(-1)), ok, "v3-required", "debug token expired before enable (clock skew or delayed dialog)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mode = QString::fromLatin1(c.mode);
        EXPECT_EQ(failureOf(enabler->enableWithDebugToken(c.grant, c.scope)), QString::fromUtf8(c.text));
        EXPECT_FALSE(logger.isActive());
    }
    EXPECT_FALSE(QFile::exists(debugLog())) << "a refused enable touches no file";
}

TEST_F(DebugLogEnablerTest, LocalEnableChecksTokenDurationAndExpiry)
{
    EXPECT_EQ(failureOf(enabler->enableLocal(QStringLiteral("abc"), 60s, sameScope)), QStringLiteral("debug_token is invalid"));
    EXPECT_EQ(failureOf(enabler->enableLocal(token(600), 0s, sameScope)), QStringLiteral("debug logging duration must be positive"));
    EXPECT_EQ(failureOf(enabler->enableLocal(token(-5), 60s, sameScope)), QStringLiteral("debug token expired"));
    const int attempt = logger.startEnableAttempt(DebugLogSessionType::airportTwoFactor);
    EXPECT_EQ(failureOf(enabler->activate(kDebugLogEnablerTestNow.addSecs(-1), token(600), 60s, attempt, sameScope)),
        QStringLiteral("debug token expired before logging enable"));
    EXPECT_FALSE(logger.isActive());
}

TEST_F(DebugLogEnablerTest, TheTokenRunningOutDuringTheEnableIsCaught)
{
    int checks = 0;
    // The second scope check comes after the first remaining-time check; the token runs out in between.
    const DebugLogEnabler::ScopeCheck slowDialog = [this, &checks] {
        if (++checks == 2)
            time.clock.advance(11min);
        return true;
    };
    EXPECT_EQ(failureOf(enabler->enableWithDebugToken(grant(token(600)), slowDialog)),
        QStringLiteral("debug token expired before local logging enable"));
}

TEST_F(DebugLogEnablerTest, ASessionEndsAtTheTokensExpiryBeforeTheLifetime)
{
    {
        QFile stale(debugLog());
        ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("Tarnwell/logs"))));
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write("twlog1.old.record\n");
    }
    QSignalSpy enabled(&logger, &SecureLogger::enabledChanged);
    int started = 0;
    ASSERT_EQ(
        failureOf(enabler->enableWithDebugToken(grant(token(600, "00ff.BEEF"), 1800), sameScope, [&started] { ++started; })), QString());
    EXPECT_EQ(started, 1);
    ASSERT_TRUE(logger.isActive());
    EXPECT_EQ(logger.sessionType(), DebugLogSessionType::airportTwoFactor);
    EXPECT_EQ(logger.debugToken(), token(600, "00ff.BEEF"));
    EXPECT_EQ(logger.expiresAt(), kDebugLogEnablerTestNow.addSecs(600));
    ASSERT_EQ(enabled.count(), 1);
    EXPECT_TRUE(enabled.at(0).at(0).toBool());
    EXPECT_EQ(EncryptedLogFile::readRecords(debugLog(), QByteArray(32, 'a')),
        QStringList {
            QStringLiteral("[2026-12-16T08:00:00.000Z] [SecureLogger] Encrypted debug logging enabled until 2026-12-16T08:10:00.000Z") })
        << "the file was emptied first and holds the announcement under the session key";

    time.clock.advance(600s - 1ms);
    EXPECT_TRUE(logger.isActive());
    time.clock.advance(1ms);
    EXPECT_FALSE(logger.isActive());
    EXPECT_EQ(enabled.count(), 2);
}

TEST_F(DebugLogEnablerTest, OfTwoEnablesInARowOnlyTheSecondRuns)
{
    QSignalSpy enabled(&logger, &SecureLogger::enabledChanged);
    const Future<void> first = toFuture(enabler->enableWithDebugToken(grant(token(600, "aa.01")), sameScope));
    const Future<void> second = toFuture(enabler->enableWithDebugToken(grant(token(900, "bb.02")), sameScope));
    ASSERT_TRUE(waitUntilReady(first));
    ASSERT_TRUE(waitUntilReady(second));
    EXPECT_FALSE(first.hasError());
    EXPECT_FALSE(second.hasError());
    EXPECT_EQ(logger.debugToken(), token(900, "bb.02"));
    EXPECT_EQ(enabled.count(), 1);
    EXPECT_EQ(logger.generation(), 1);
}

TEST_F(DebugLogEnablerTest, ASessionCacheResetDuringTheEnableLeavesNoSession)
{
    const Future<void> pending = toFuture(enabler->enableWithDebugToken(grant(token(600)), sameScope));
    EXPECT_EQ(logger.pendingType(), DebugLogSessionType::airportTwoFactor);
    logger.dropTwoFactorSession();
    ASSERT_TRUE(waitUntilReady(pending));
    EXPECT_FALSE(pending.hasError());
    EXPECT_FALSE(logger.isActive());
    EXPECT_FALSE(logger.pendingType().has_value());

    // The reset made the page's scope check fail instead: the enable says so and nothing runs.
    bool sameAccount = true;
    const Future<void> second = toFuture(enabler->enableWithDebugToken(grant(token(600)), [&sameAccount] { return sameAccount; }));
    sameAccount = false;
    ASSERT_TRUE(waitUntilReady(second));
    ASSERT_TRUE(second.hasError());
    EXPECT_FALSE(logger.isActive());
}

TEST(DebugTokenGrantTest, ReadsTheReplyAndMatchesThePattern)
{
    const DebugTokenGrant fromText
        = DebugTokenGrant::fromReply(Json { { "valid", true }, { "debug_token", "1.a.b" }, { "expires_in", "90" } });
    EXPECT_EQ(fromText.lifetime, std::optional<Duration>(90s));
    EXPECT_FALSE(DebugTokenGrant::fromReply(Json { { "valid", "true" }, { "expires_in", -3 } }).valid);
    EXPECT_FALSE(DebugTokenGrant::fromReply(Json { { "expires_in", -3 } }).lifetime);
    EXPECT_TRUE(DebugTokenGrant::matchesTokenPattern(QStringLiteral("1797408000.ABCDEF.0a9")));
    EXPECT_FALSE(DebugTokenGrant::matchesTokenPattern(QStringLiteral("1797408000.abc")));
    EXPECT_FALSE(DebugTokenGrant::matchesTokenPattern(QStringLiteral("1797408000.abg.12")));
    EXPECT_FALSE(DebugTokenGrant::tokenExpiry(QStringLiteral("0.ab.cd")));
}

} // namespace
