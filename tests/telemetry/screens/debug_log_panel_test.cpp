#include "app/log/error_journal.h"
#include "app/log/secure_logger.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/telemetry/debug_log_enabler.h"
#include "app/telemetry/screens/debug_log_panel.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_secret_bytes_store.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

using namespace std::chrono_literals;

namespace {

const QDateTime kNow = QDateTime::fromString(QStringLiteral("2026-12-16T08:00:00.000Z"), Qt::ISODateWithMs);

class DebugLogPanelTest : public TempAppDataTest {
protected:
    DebugLogPanelTest()
    {
        time.clock.setWallTime(kNow);
        DebugLogEnabler::Dependencies enablerDeps;
        enablerDeps.logger = &logger;
        enablerDeps.clock = &time.clock;
        enabler = std::make_unique<DebugLogEnabler>(enablerDeps);
        deps.logger = &logger;
        deps.journal = &journal;
        deps.enabler = enabler.get();
        deps.chineseLocale = [] { return false; };
    }

    void startSession()
    {
        const QString token = QString::number(kNow.toSecsSinceEpoch() + 3600) + QStringLiteral(".ab.cd");
        awaitTaskReal(enabler->enableWithDebugToken(
            DebugTokenGrant::fromReply(Json { { "valid", true }, { "debug_token", token.toStdString() }, { "expires_in", 3600 } }),
            [] { return true; }));
    }
    // Delivers the work of a refresh (a worker reads the tails) without moving virtual time,
    // until the fragment shows and no refresh runs.
    void settle(DebugLogPanel& panel, const QString& fragment)
    {
        QDeadlineTimer deadline(5000);
        while ((!panel.shownText().contains(fragment) || panel.isRefreshing()) && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    template <typename T> T* child(DebugLogPanel& panel, const char* key) { return panel.findChild<T*>(QString::fromLatin1(key)); }

    ScopedVirtualClock time;
    SecureLogger logger;
    FakeSecretBytesStore store;
    ErrorJournal journal { &store };
    std::unique_ptr<DebugLogEnabler> enabler;
    DebugLogView::Dependencies deps;
};

TEST_F(DebugLogPanelTest, ShowsTheLockFollowsASessionRefreshesEveryFiveSecondsAndStops)
{
    DebugLogPanel panel(deps);
    EXPECT_EQ(panel.objectName(), QStringLiteral("debug_log_panel"));
    EXPECT_EQ(child<QPlainTextEdit>(panel, "debug_log_text")->toPlainText(),
        QStringLiteral("Debug logging is locked. Logs start only after the hidden gesture and 2FA verification succeed."));
    EXPECT_TRUE(child<QPushButton>(panel, "debug_log_stop")->isHidden());
    EXPECT_FALSE(panel.isRefreshScheduled());

    startSession();
    // The session's start refreshes at once, which may come before its announcement is written;
    // the 5 s tick shows it.
    settle(panel, QStringLiteral("\n\n")); // a view text, not the status lines
    EXPECT_TRUE(panel.isRefreshScheduled());
    time.clock.advance(5s);
    settle(panel, QStringLiteral("== App logs =="));
    EXPECT_TRUE(panel.shownText().contains(QStringLiteral("[SecureLogger] Encrypted debug logging enabled until")))
        << panel.shownText().toStdString();
    EXPECT_FALSE(child<QPushButton>(panel, "debug_log_stop")->isHidden());

    logger.log(QStringLiteral("[AuthGate] later line"));
    time.clock.advance(4s);
    QCoreApplication::processEvents();
    EXPECT_FALSE(panel.shownText().contains(QStringLiteral("later line")));
    time.clock.advance(1s);
    settle(panel, QStringLiteral("later line"));
    EXPECT_TRUE(panel.shownText().contains(QStringLiteral("[AuthGate] later line")));

    child<QPushButton>(panel, "debug_log_copy")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), panel.shownText());

    child<QPushButton>(panel, "debug_log_stop")->click();
    EXPECT_FALSE(logger.isActive());
    EXPECT_FALSE(panel.isRefreshScheduled());
    EXPECT_TRUE(panel.shownText().startsWith(QStringLiteral("Debug logging is locked.")));
}

TEST_F(DebugLogPanelTest, ClearEmptiesTheSessionsFileAndTheNextRefreshShowsOnlyLaterLines)
{
    DebugLogPanel locked(deps);
    EXPECT_EQ(child<QLabel>(locked, "debug_log_file")->text(), QStringLiteral("No local log file — showing remote tail below"));
    EXPECT_FALSE(child<QPushButton>(locked, "debug_log_clear")->isEnabled());

    startSession();
    DebugLogPanel panel(deps);
    settle(panel, QStringLiteral("== App logs =="));
    ASSERT_TRUE(logger.logFile());
    const QString path = *logger.logFile();
    EXPECT_EQ(child<QLabel>(panel, "debug_log_file")->text(), QStringLiteral("Current file: ") + path);
    ASSERT_TRUE(child<QPushButton>(panel, "debug_log_clear")->isEnabled());
    child<QPushButton>(panel, "debug_log_clear")->click();
    EXPECT_EQ(panel.shownText(), QStringLiteral("Log file: ") + path + QStringLiteral("\n\n(cleared)"));
    EXPECT_EQ(QFileInfo(path).size(), 0);
    EXPECT_TRUE(logger.isActive()) << "the session goes on";

    logger.log(QStringLiteral("[Tools] after the clear"));
    time.clock.advance(5s);
    settle(panel, QStringLiteral("after the clear"));
    EXPECT_TRUE(panel.shownText().contains(QStringLiteral("[Tools] after the clear"))) << panel.shownText().toStdString();
    EXPECT_FALSE(panel.shownText().contains(QStringLiteral("Encrypted debug logging enabled until")));
}

TEST_F(DebugLogPanelTest, AClearThatCannotEmptyTheFileSaysSoInsteadOfCleared)
{
    LocaleController::instance().setLocale(QLocale(QLocale::English));
    startSession();
    DebugLogPanel panel(deps);
    settle(panel, QStringLiteral("== App logs =="));
    ASSERT_TRUE(logger.logFile());
    const QString path = *logger.logFile();

    ASSERT_TRUE(QFile::remove(path));
    child<QPushButton>(panel, "debug_log_clear")->click();
    EXPECT_EQ(panel.shownText(),
        QStringLiteral("Log file: ") + path + QStringLiteral("\n\nCould not clear the log file: file not found: ") + path);

    // A file that cannot be opened for writing (here a directory in its place).
    ASSERT_TRUE(QDir().mkdir(path));
    child<QPushButton>(panel, "debug_log_clear")->click();
    EXPECT_TRUE(panel.shownText().startsWith(QStringLiteral("Log file: ") + path + QStringLiteral("\n\nCould not clear the log file: ")))
        << panel.shownText().toStdString();
    EXPECT_FALSE(panel.shownText().contains(QStringLiteral("(cleared)")));
    QDir().rmdir(path);
}

} // namespace
