#include "app/log/encrypted_log_file.h"
#include "app/log/log_record.h"
#include "app/log/secure_logger.h"
#include "app/runtime/virtual_clock.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

using namespace std::chrono_literals;

namespace {

const QByteArray kSecureLoggerTestKey = QByteArray::fromHex("c0ffee00112233445566778899aabbccddeeff00112233445566778899aabbcc");

class SecureLoggerTest : public TempAppDataTest {
protected:
    SecureLoggerTest() { time.clock.setWallTime(QDateTime::fromString(QStringLiteral("2026-02-03T04:05:06.789Z"), Qt::ISODateWithMs)); }

    QString logsDir() const { return path(QStringLiteral("Tarnwell/logs")); }
    QString debugLog() const { return path(QStringLiteral("Tarnwell/logs/debug.log.enc")); }
    QDateTime inOneHour() const { return time.clock.wallNow().addSecs(3600); }
    QStringList records(const QString& file) const { return EncryptedLogFile::readRecords(file, kSecureLoggerTestKey); }

    ScopedVirtualClock time;
    SecureLogger logger;
};

TEST_F(SecureLoggerTest, WithoutASessionNothingIsTouched)
{
    QStringList console;
    SecureLogger::setConsolePrintHook([&console](const QString& line) { console << line; });
    logger.log(QStringLiteral("[Test] silent"));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("Tarnwell"))));
    EXPECT_TRUE(console.isEmpty());
    EXPECT_FALSE(logger.isActive());
    SecureLogger::setConsolePrintHook({});
}

TEST_F(SecureLoggerTest, ASessionWritesOneOwnerOnlyRecordPerMessage)
{
    QStringList console;
    SecureLogger::setConsolePrintHook([&console](const QString& line) { console << line; });
    QSignalSpy enabled(&logger, &SecureLogger::enabledChanged);
    logger.beginSession(kSecureLoggerTestKey, QStringLiteral("dbg-token"), DebugLogSessionType::airportTwoFactor, inOneHour());
    EXPECT_TRUE(logger.isActive());
    EXPECT_EQ(logger.generation(), 1);
    ASSERT_EQ(enabled.count(), 1);
    EXPECT_TRUE(enabled.at(0).at(0).toBool());

    logger.log(QStringLiteral("[AuthGate] first"));
    time.clock.advance(1500ms);
    logger.log(QStringLiteral("[AuthGate] second"));
    time.clock.setWallTime(QDateTime::fromString(QStringLiteral("2026-02-03T04:05:09.001Z"), Qt::ISODateWithMs), 234);
    logger.log(QStringLiteral("[AuthGate] third"));
    EXPECT_EQ(records(debugLog()),
        (QStringList { QStringLiteral("[2026-02-03T04:05:06.789Z] [AuthGate] first"),
            QStringLiteral("[2026-02-03T04:05:08.289Z] [AuthGate] second"),
            QStringLiteral("[2026-02-03T04:05:09.001234Z] [AuthGate] third") }));
    EXPECT_EQ(console.size(), 3);
    for (const QString& made : { path(QStringLiteral("Tarnwell")), logsDir(), debugLog() })
        EXPECT_EQ(int(QFileInfo(made).permissions()) & 0x0077, 0) << "group or others may read " << qPrintable(made);

    QFile raw(debugLog());
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    const QByteArray content = raw.readAll();
    EXPECT_FALSE(content.contains("AuthGate")) << "nothing in the clear";
    EXPECT_EQ(content.count('\n'), 3);
    SecureLogger::setConsolePrintHook({});
}

TEST_F(SecureLoggerTest, TheFileIsEmptiedOnlyPastTwoMebibytes)
{
    logger.beginSession(kSecureLoggerTestKey, QStringLiteral("t"), DebugLogSessionType::airportTwoFactor, inOneHour());
    for (const qint64 size : { qint64(2097152), qint64(2097153) }) {
        QFile file(debugLog());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray(size, 'x'));
        file.close();
        logger.log(QStringLiteral("[Test] after"));
        if (size == 2097152) {
            EXPECT_GT(QFileInfo(debugLog()).size(), size) << "exactly the limit is kept";
        } else {
            EXPECT_EQ(records(debugLog()).size(), 1);
            EXPECT_LT(QFileInfo(debugLog()).size(), 200) << "only the new record remains";
        }
    }
}

TEST_F(SecureLoggerTest, LocalSessionsUseTheirOwnFile)
{
    EXPECT_EQ(logger.currentLogPath(), std::nullopt);
    logger.beginSession(kSecureLoggerTestKey, QStringLiteral("t"), DebugLogSessionType::localDiagnostic, inOneHour());
    logger.log(QStringLiteral("[Local] kept here"));
    const QString local = path(QStringLiteral("Tarnwell/logs/debug.local.log.enc"));
    EXPECT_EQ(logger.currentLogPath(), local);
    EXPECT_EQ(records(local).size(), 1);
    EXPECT_FALSE(QFileInfo::exists(debugLog()));
}

TEST_F(SecureLoggerTest, DisableWipesTheKeyAndCountsOnlyEndedSessions)
{
    QSignalSpy enabled(&logger, &SecureLogger::enabledChanged);
    logger.disable(true, false);
    EXPECT_EQ(logger.generation(), 0) << "no session was running";
    EXPECT_EQ(enabled.count(), 1) << "false is announced even without a session";

    logger.beginSession(kSecureLoggerTestKey, QStringLiteral("t"), DebugLogSessionType::airportTwoFactor, inOneHour());
    logger.setViewText(QStringLiteral("view"));
    const char* storage = logger.keyStorageForTests();
    EXPECT_EQ(QByteArray(storage, 32), kSecureLoggerTestKey);
    const int attempt = logger.enableAttempt();
    logger.disable(false, true);
    EXPECT_EQ(QByteArray(storage, 32), QByteArray(32, '\0'));
    EXPECT_EQ(logger.generation(), 2);
    EXPECT_EQ(logger.enableAttempt(), attempt + 1);
    EXPECT_FALSE(logger.isActive());
    EXPECT_EQ(logger.debugToken(), std::nullopt);
    EXPECT_EQ(logger.expiresAt(), std::nullopt);
    EXPECT_EQ(logger.viewText(), QString());
    EXPECT_EQ(enabled.count(), 2) << "notify false sends nothing";

    logger.log(QStringLiteral("[Test] after the end"));
    EXPECT_EQ(QFileInfo(debugLog()).size(), 0) << "the session made the file; nothing is written after it";
}

TEST_F(SecureLoggerTest, TheExpiryTimerEndsTheSession)
{
    QSignalSpy enabled(&logger, &SecureLogger::enabledChanged);
    logger.beginSession(
        kSecureLoggerTestKey, QStringLiteral("t"), DebugLogSessionType::airportTwoFactor, time.clock.wallNow().addSecs(600));
    time.clock.advance(599s);
    EXPECT_TRUE(logger.isActive());
    time.clock.advance(1s);
    EXPECT_FALSE(logger.isActive());
    ASSERT_EQ(enabled.count(), 2);
    EXPECT_FALSE(enabled.at(1).at(0).toBool());
}

TEST_F(SecureLoggerTest, ANewSessionReplacesTheRunningOneAndItsTimer)
{
    QSignalSpy enabled(&logger, &SecureLogger::enabledChanged);
    logger.beginSession(
        kSecureLoggerTestKey, QStringLiteral("old"), DebugLogSessionType::airportTwoFactor, time.clock.wallNow().addSecs(60));
    const QByteArray second(32, '\x42');
    logger.beginSession(second, QStringLiteral("new"), DebugLogSessionType::airportTwoFactor, time.clock.wallNow().addSecs(600));
    EXPECT_EQ(logger.generation(), 3) << "start, silent end, start";
    EXPECT_EQ(enabled.count(), 2) << "the old session ends without a false";
    time.clock.advance(61s);
    EXPECT_TRUE(logger.isActive()) << "the old expiry timer is gone";
    EXPECT_EQ(logger.debugToken(), QStringLiteral("new"));
    logger.log(QStringLiteral("[Test] under the new key"));
    EXPECT_EQ(EncryptedLogFile::readRecords(debugLog(), second).size(), 1);
}

TEST_F(SecureLoggerTest, DroppingTheTwoFactorSessionLeavesLocalOnesAlone)
{
    logger.beginSession(kSecureLoggerTestKey, QStringLiteral("t"), DebugLogSessionType::localDiagnostic, inOneHour());
    logger.dropTwoFactorSession();
    EXPECT_TRUE(logger.isActive());
    logger.disable(false, true);

    const int attempt = logger.startEnableAttempt(DebugLogSessionType::airportTwoFactor);
    logger.dropTwoFactorSession();
    EXPECT_EQ(logger.enableAttempt(), attempt + 1) << "the attempt in flight is cancelled";
    EXPECT_EQ(logger.pendingType(), std::nullopt);

    QSignalSpy enabled(&logger, &SecureLogger::enabledChanged);
    logger.beginSession(kSecureLoggerTestKey, QStringLiteral("t"), DebugLogSessionType::airportTwoFactor, inOneHour());
    const int attemptBefore = logger.enableAttempt();
    logger.dropTwoFactorSession();
    EXPECT_FALSE(logger.isActive());
    EXPECT_EQ(logger.enableAttempt(), attemptBefore) << "a running session is ended without cancelling attempts";
    ASSERT_EQ(enabled.count(), 2);
    EXPECT_FALSE(enabled.at(1).at(0).toBool());
}

} // namespace
