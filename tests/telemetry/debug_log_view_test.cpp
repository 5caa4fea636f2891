#include "app/log/error_journal.h"
#include "app/log/log_record.h"
#include "app/log/log_tail.h"
#include "app/log/secure_logger.h"
#include "app/telemetry/debug_log_enabler.h"
#include "app/telemetry/debug_log_view.h"
#include "app/transport/encrypted_http_errors.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_secret_bytes_store.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

using namespace std::chrono_literals;

namespace {

const QDateTime kDebugLogViewTestNow = QDateTime::fromString(QStringLiteral("2026-12-16T08:00:00.000Z"), Qt::ISODateWithMs);
const QByteArray kKey(32, 'v');

class DebugLogViewTest : public TempAppDataTest {
protected:
    DebugLogViewTest()
    {
        time.clock.setWallTime(kDebugLogViewTestNow);
        DebugLogEnabler::Dependencies enablerDeps;
        enablerDeps.logger = &logger;
        enablerDeps.clock = &time.clock;
        enablerDeps.random = [](int n) { return QByteArray(n, 's'); };
        enabler = std::make_unique<DebugLogEnabler>(enablerDeps);
        DebugLogView::Dependencies deps;
        deps.logger = &logger;
        deps.journal = &journal;
        deps.enabler = enabler.get();
        view = std::make_unique<DebugLogView>(deps);
    }

    void startSession()
    {
        const QString token = QString::number(kDebugLogViewTestNow.toSecsSinceEpoch() + 600) + QStringLiteral(".ab.cd");
        awaitTaskReal(enabler->enableWithDebugToken(
            DebugTokenGrant::fromReply(Json { { "valid", true }, { "debug_token", token.toStdString() }, { "expires_in", 1800 } }),
            [] { return true; }));
        ASSERT_TRUE(logger.isActive());
    }
    std::optional<QString> refresh() { return awaitTaskReal(view->refresh()); }
    // A file of sealed records "record <n> " padded to about `each` bytes, up to `total` bytes.
    QString writeRecords(const QString& name, qint64 total, int each)
    {
        const QString p = path(name);
        QFile file(p);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        for (int n = 0; file.size() < total; ++n) {
            const QString text = QStringLiteral("record %1 ").arg(n) + QString(each, QLatin1Char('x'));
            file.write(encryptLogRecord(text, kKey).toLatin1() + '\n');
            file.flush();
        }
        return p;
    }

    ScopedVirtualClock time;
    SecureLogger logger;
    FakeSecretBytesStore store;
    ErrorJournal journal { &store };
    std::unique_ptr<DebugLogEnabler> enabler;
    std::unique_ptr<DebugLogView> view;
};

TEST_F(DebugLogViewTest, TailsReadAtMostTheirLimitAndDropTheCutLine)
{
    const QString small = writeRecords(QStringLiteral("small.enc"), 100 * 1024, 40);
    const QStringList all = LogTail::read(small, kKey, 196608, LogTail::Decoding::utf8).split(QLatin1Char('\n'));
    EXPECT_TRUE(all.first().startsWith(QStringLiteral("record 0 "))) << "a file below the limit is read whole";

    const QString big = writeRecords(QStringLiteral("big.enc"), 1024 * 1024, 40);
    const QStringList tail = LogTail::read(big, kKey, 196608, LogTail::Decoding::utf8).split(QLatin1Char('\n'));
    QFile file(big);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    qint64 offset = 0, firstWhole = -1;
    const qint64 start = file.size() - 196608;
    for (int i = 0; i < lines.size(); ++i) {
        if (offset >= start + 1 && firstWhole < 0)
            firstWhole = i; // the first line that begins after the cut
        offset += lines[i].size() + 1;
    }
    ASSERT_GT(firstWhole, 0);
    EXPECT_EQ(tail.first(), decryptLogRecord(QString::fromLatin1(lines[firstWhole]), kKey).value_or(QString()));
    EXPECT_EQ(tail.last(), decryptLogRecord(QString::fromLatin1(lines[lines.size() - 2]), kKey).value_or(QString()));
}

TEST_F(DebugLogViewTest, ASessionShowsItsFileItsAnnouncementAndTheJournal)
{
    startSession();
    const QString logPath = path(QStringLiteral("Tarnwell/logs/debug.log.enc"));
    EXPECT_EQ(refresh(),
        QStringLiteral("Log file: ") + logPath
            + QStringLiteral("\n\n== App logs ==\n[2026-12-16T08:00:00.000Z] [SecureLogger] Encrypted debug logging enabled until "
                             "2026-12-16T08:10:00.000Z"));
    EXPECT_EQ(logger.viewText(), refresh().value_or(QString()));

    // A record of an earlier session's key is skipped; the journal has its own section.
    QFile file(logPath);
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write(encryptLogRecord(QStringLiteral("[old] unreadable now"), QByteArray(32, 'o')).toLatin1() + '\n');
    file.close();
    journal.append(QStringLiteral("proxy-restore"), QStringLiteral("gsettings failed"));
    const QString text = refresh().value_or(QString());
    EXPECT_FALSE(text.contains(QStringLiteral("unreadable now")));
    EXPECT_TRUE(
        text.endsWith(QStringLiteral("\n\n== Error journal (always-on) ==\n[2026-12-16T08:00:00.000Z] [proxy-restore] gsettings failed")))
        << text.toStdString();
}

TEST_F(DebugLogViewTest, WithNothingToShowItSaysSoAndALockedLoggerShowsTheStatus)
{
    EXPECT_EQ(refresh(), QStringLiteral("Debug logging is locked. Logs start only after the hidden gesture and 2FA verification succeed."));
    startSession();
    const QString logPath = path(QStringLiteral("Tarnwell/logs/debug.log.enc"));
    QFile(logPath).resize(0);
    EXPECT_EQ(refresh(), QStringLiteral("Log file: ") + logPath + QStringLiteral("\n\n(no local log content yet)"));
    EXPECT_EQ(view->statusText(),
        QStringLiteral("Log file: ") + logPath
            + QStringLiteral("\nMode: app logs + runtime core bridge\nEncrypted: AES-GCM per record\nExpires: ")
            + kDebugLogViewTestNow.addSecs(600).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")));
}

TEST_F(DebugLogViewTest, ARefreshThatOutlivesItsSessionPublishesNothing)
{
    startSession();
    const Future<std::optional<QString>> pending = toFuture(view->refresh());
    EXPECT_TRUE(view->busy());
    EXPECT_EQ(awaitTaskReal(view->refresh()), std::nullopt) << "one refresh at a time";
    logger.clear();
    ASSERT_TRUE(waitUntilReady(pending));
    EXPECT_EQ(pending.result(), std::nullopt);
    EXPECT_EQ(logger.viewText(), QString());
    EXPECT_FALSE(view->busy());
}

TEST(DebugLogVerifyErrorTest, DescribesEachKindOfFailure)
{
    const DebugLogView::VerifyErrorTexts english { QStringLiteral("2FA verification failed."), QStringLiteral("Enter the 6-digit code.") };
    const DebugLogView::VerifyErrorTexts chinese { QStringLiteral("2FA 验证失败"), QStringLiteral("请输入 6 位验证码") };
    auto describe = [&](auto error, bool zh = false) {
        return DebugLogView::describeVerifyError(std::make_exception_ptr(error), zh ? chinese : english);
    };
    EXPECT_EQ(
        describe(ArgumentError(QStringLiteral("code"), QStringLiteral("code is required"))), QStringLiteral("Enter the 6-digit code."));
    EXPECT_EQ(
        describe(ArgumentError(QStringLiteral("code"), QStringLiteral("code is required")), true), QStringLiteral("请输入 6 位验证码"));
    EXPECT_EQ(describe(EncryptedHttpException(QStringLiteral(" Invalid parameters: EncryptedHttpException:  code expired "), 4001)),
        QStringLiteral("code expired"));
    EXPECT_EQ(describe(AppError(QStringLiteral("x"), QStringLiteral("StateException: grant gone"))), QStringLiteral("Stategrant gone"));
    EXPECT_EQ(describe(AppError(QStringLiteral("x"), QStringLiteral("  "))), QStringLiteral("2FA verification failed."));
    EXPECT_EQ(DebugLogView::describeVerifyError(nullptr, chinese), QStringLiteral("2FA 验证失败"));
}

} // namespace
