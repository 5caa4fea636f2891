// The tools page's debug mode offscreen, over a real SecureLogger, error journal and enabler,
// with the two-factor check answered by a scripted query client: the hidden gesture, the code
// dialog and its refusals, the session with its card and client logs, and Disable.

#include "app/log/error_journal.h"
#include "app/log/secure_logger.h"
#include "app/pages/tools/debug_access_dialog.h"
#include "app/pages/tools/tools_page.h"
#include "app/presenters/tools/debug_two_factor_check.h"
#include "app/runtime/worker.h"
#include "app/shell/app_overlay.h"
#include "app/shell/kit/app_feedback_toast.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/dialog_action_button.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/shell/navigator.h"
#include "app/shell/overlay_entry.h"
#include "app/telemetry/debug_log_enabler.h"
#include "app/telemetry/screens/debug_log_panel.h"
#include "tests/shell/stock_controls.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_query_client.h"
#include "tests/support/fake_secret_bytes_store.h"
#include "tests/support/fake_user_visible_error_environment.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace std::chrono_literals;

namespace {

const QDateTime kNow = QDateTime::fromString(QStringLiteral("2026-12-16T08:00:00.000Z"), Qt::ISODateWithMs);

Json reply(qint64 tokenSecondsFromNow, const Json& expiresIn)
{
    const QString token = QString::number(kNow.toSecsSinceEpoch() + tokenSecondsFromNow) + QStringLiteral(".ab.cd");
    return Json { { "valid", true }, { "debug_token", token.toStdString() }, { "expires_in", expiresIn } };
}

class ToolsPageTest : public TempAppDataTest {
protected:
    ToolsPageTest()
    {
        LocaleController::instance().setLocale(QLocale(QLocale::English));
        time.clock.setWallTime(kNow);
        DebugLogEnabler::Dependencies enablerDeps;
        enablerDeps.logger = &logger;
        enablerDeps.clock = &time.clock;
        enabler = std::make_unique<DebugLogEnabler>(enablerDeps);
        deps.log.logger = &logger;
        deps.log.journal = &journal;
        deps.log.enabler = enabler.get();
        deps.log.chineseLocale = [] { return false; };
        deps.scope.airportId = [this] { return airport; };
        deps.scope.generation = [this] { return generation; };
        deps.scope.deviceId = [] { return std::optional<QString>(QStringLiteral("device-1")); };
        deps.verify = [this](QString code) { return verifyDebugTwoFactor(query, std::move(code)); };
        window.resize(1000, 800);
        navigator = new Navigator(&window);
        navigator->resize(window.size());
        overlay = new AppOverlay(&window);
    }
    // Log reads still on a worker deliver while the page exists, so no refresh stays suspended.
    ~ToolsPageTest() override
    {
        for (int i = 0; i < 5; ++i) {
            workerPool().waitForDone(5000);
            settle();
        }
        logger.clear();
    }

    ToolsPage* show()
    {
        auto* page = new ToolsPage(deps);
        navigator->setHome(page);
        window.show();
        QCoreApplication::processEvents();
        return page;
    }
    template <typename T = QWidget> T* find(const char* key) const { return window.findChild<T*>(QString::fromLatin1(key)); }
    bool shown(const char* key) const
    {
        QWidget* w = find(key);
        return w && w->isVisibleTo(&window);
    }
    void tap(const char* key, int times = 1)
    {
        for (int i = 0; i < times; ++i)
            QTest::mouseClick(find(key), Qt::LeftButton, {}, QPoint(4, 4));
    }
    static QString toastText()
    {
        OverlayEntry* entry = currentToastEntry();
        auto* toast = entry ? qobject_cast<AppFeedbackToast*>(entry->content()) : nullptr;
        auto* label = toast ? toast->findChild<QLabel*>(QStringLiteral("app_feedback_message")) : nullptr;
        return label ? label->text() : QString();
    }
    void openDialog()
    {
        tap("tools_title", 5);
        tap("tools_subtitle", 3);
        settle();
    }
    void enterCode(const QString& code)
    {
        auto* field = find<QLineEdit>("debug_access_code");
        ASSERT_TRUE(field);
        field->clear();
        QTest::keyClicks(field, code);
        find<QPushButton>("debug_access_verify")->click();
        settle();
    }
    // Delivers posted events and finished worker jobs (the enable empties the log file on a
    // worker) without moving virtual time past the zero-delay yield.
    void settle(const std::function<bool()>& until = {})
    {
        QDeadlineTimer deadline(until ? 5000 : 0);
        do {
            time.clock.advance(0ms);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        } while (until && !until() && !deadline.hasExpired());
    }

    ScopedVirtualClock time;
    FakeUserVisibleErrorEnvironment env;
    SecureLogger logger;
    FakeSecretBytesStore store;
    ErrorJournal journal { &store };
    std::unique_ptr<DebugLogEnabler> enabler;
    FakeQueryClient query;
    QString airport = QStringLiteral("AIRPORT_A");
    int generation = 7;
    ToolsPage::Dependencies deps;
    QWidget window;
    Navigator* navigator;
    AppOverlay* overlay;
};

TEST_F(ToolsPageTest, FiveTitleTapsArmTheSubtitleWhoseThirdTapOpensTheCodeDialog)
{
    show();
    EXPECT_TRUE(shown("tools_title"));
    EXPECT_FALSE(shown("tools_debug_pill"));
    EXPECT_FALSE(shown("tools_debug_card"));
    EXPECT_FALSE(shown("debug_log_panel")) << "without a session the client logs panel is absent";
    EXPECT_FALSE(shown("tools_crash_tests"));

    tap("tools_title", 4);
    tap("tools_subtitle", 3);
    settle();
    EXPECT_EQ(toastText(), QString());
    EXPECT_FALSE(find("debug_access_dialog")) << "four title taps do not arm the subtitle";

    tap("tools_title");
    EXPECT_EQ(toastText(), QStringLiteral("Tap the subtitle 3 times to verify debug access."));
    tap("tools_title", 3);
    tap("tools_subtitle");
    EXPECT_EQ(toastText(), QStringLiteral("2 more tap(s)"));
    tap("tools_subtitle");
    EXPECT_EQ(toastText(), QStringLiteral("1 more tap(s)"));
    EXPECT_FALSE(find("debug_access_dialog"));
    tap("tools_subtitle");
    settle();
    ASSERT_TRUE(shown("debug_access_dialog"));
    EXPECT_TRUE(query.calls.isEmpty());
}

TEST_F(ToolsPageTest, AVerifiedCodeStartsTheSessionWithItsCardAndPanelAndDisableEndsIt)
{
    query.answers[QStringLiteral("airport.2fa_verify")] = reply(3600, 3600);
    show();
    openDialog();
    enterCode(QStringLiteral("12a3456"));
    ASSERT_EQ(query.calls.size(), 1);
    EXPECT_EQ(query.calls[0].params, (Json { { "code", "123456" } })) << "letters cannot be typed";
    settle([this] { return logger.isActive(); });
    ASSERT_TRUE(logger.isActive());
    EXPECT_FALSE(find("debug_access_dialog"));
    EXPECT_EQ(toastText(), QStringLiteral("Debug mode enabled."));
    EXPECT_TRUE(shown("tools_debug_pill"));
    EXPECT_EQ(find<QLabel>("tools_debug_pill")->text(), QStringLiteral("Debug On"));
    EXPECT_TRUE(shown("tools_debug_card"));
    EXPECT_TRUE(shown("debug_log_panel"));
    for (const char* control : { "debug_log_refresh", "debug_log_clear", "debug_log_stop" })
        EXPECT_TRUE(shown(control)) << control;
    EXPECT_EQ(find<QLabel>("debug_log_title")->text(), QStringLiteral("Client Logs (Encrypted)"));
    settle([this] { return find<QPlainTextEdit>("debug_log_text")->toPlainText().startsWith(QStringLiteral("Log file: ")); });
    EXPECT_TRUE(find<QPlainTextEdit>("debug_log_text")->toPlainText().startsWith(QStringLiteral("Log file: ")));

    // With a session running, the gesture does nothing.
    openDialog();
    EXPECT_FALSE(find("debug_access_dialog"));

    find<QPushButton>("tools_debug_disable")->click();
    settle();
    EXPECT_FALSE(logger.isActive());
    EXPECT_FALSE(shown("tools_debug_card"));
    EXPECT_FALSE(shown("tools_debug_pill"));
    EXPECT_FALSE(shown("debug_log_panel"));
    // The counters were reset: a full gesture opens the dialog again.
    openDialog();
    EXPECT_TRUE(shown("debug_access_dialog"));
}

// The code dialog, the debug card and the log panel are drawn with the kit's buttons, field
// and text box, not Qt's grey ones.
TEST_F(ToolsPageTest, TheDebugDialogAndPanelUseTheKitsControls)
{
    query.answers[QStringLiteral("airport.2fa_verify")] = reply(3600, 3600);
    show();
    openDialog();
    ASSERT_TRUE(shown("debug_access_dialog"));
    EXPECT_EQ(stockControls(window), QStringList());
    enterCode(QStringLiteral("123456"));
    settle([this] { return logger.isActive(); });
    ASSERT_TRUE(shown("debug_log_panel"));
    EXPECT_EQ(stockControls(window), QStringList());
}

TEST_F(ToolsPageTest, ARefusedCheckStaysInTheDialogAsItsErrorText)
{
    struct Case {
        const char* name;
        QString code;
        std::optional<Json> answer; // none: the check fails
        bool switchAccountMeanwhile;
        QString error;
        int sent;
    };
    const Case cases[] = {
        { "five digits", QStringLiteral("12345"), reply(3600, 3600), false, QStringLiteral("Enter the 6-digit code."), 0 },
        { "no lifetime", QStringLiteral("123456"), reply(3600, 0), false, QStringLiteral("The code is invalid or expired."), 1 },
        { "not valid", QStringLiteral("123456"), Json { { "valid", false } }, false, QStringLiteral("The code is invalid or expired."), 1 },
        { "token with one dot", QStringLiteral("123456"),
            Json { { "valid", true }, { "debug_token", "1900000000.ab" }, { "expires_in", 600 } }, false,
            QStringLiteral("The code is invalid or expired."), 1 },
        { "account switched", QStringLiteral("123456"), reply(3600, 3600), true,
            QStringLiteral("Account or airport changed; verify again."), 1 },
        { "service error", QStringLiteral("123456"), std::nullopt, false, QStringLiteral("code rejected"), 1 },
    };
    show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        query.calls.clear();
        query.failures.clear();
        query.held.clear();
        if (c.answer)
            query.answers[QStringLiteral("airport.2fa_verify")] = *c.answer;
        else
            query.failures[QStringLiteral("airport.2fa_verify")] = std::make_exception_ptr(std::runtime_error("Exception: code rejected"));
        if (c.switchAccountMeanwhile)
            query.held.insert(QStringLiteral("airport.2fa_verify"));
        openDialog();
        ASSERT_TRUE(find("debug_access_dialog"));
        enterCode(c.code);
        if (c.switchAccountMeanwhile) {
            EXPECT_FALSE(find<QPushButton>("debug_access_verify")->isEnabled()) << "busy while the check runs";
            ++generation; // a sign-out while the reply is on its way
            query.release(QStringLiteral("airport.2fa_verify"), *c.answer);
            settle();
        }
        EXPECT_EQ(query.calls.size(), c.sent);
        ASSERT_TRUE(find("debug_access_dialog"));
        EXPECT_EQ(find<QLabel>("debug_access_error")->text(), c.error);
        EXPECT_TRUE(find<QPushButton>("debug_access_verify")->isEnabled());
        EXPECT_FALSE(logger.isActive());
        find<QPushButton>("debug_access_cancel")->click();
        settle();
        EXPECT_FALSE(find("debug_access_dialog"));
        generation = 7;
    }
}

TEST_F(ToolsPageTest, ATokenWhoseEndHasPassedClosesTheDialogButStartsNoSession)
{
    query.answers[QStringLiteral("airport.2fa_verify")] = reply(-60, 3600);
    show();
    openDialog();
    enterCode(QStringLiteral("123456"));
    settle([] { return toastText().contains(QStringLiteral("debug token expired")); });
    EXPECT_FALSE(find("debug_access_dialog"));
    EXPECT_TRUE(toastText().startsWith(QStringLiteral("debug token expired before enable (clock skew or delayed dialog)")))
        << toastText().toStdString();
    EXPECT_FALSE(logger.isActive());
    EXPECT_FALSE(shown("debug_log_panel"));
}

TEST_F(ToolsPageTest, TheHeaderTitleIsSmallerBelowSevenHundredSixtyPixels)
{
    ToolsPage* page = show();
    EXPECT_EQ(find<QLabel>("tools_title")->text(), QStringLiteral("Toolbox"));
    EXPECT_EQ(find<QLabel>("tools_subtitle")->text(),
        QStringLiteral("Network diagnosis, Wi-Fi security check, speed test, DNS lookup, DNS cache flush, Ping, TCPing"));
    page->resize(760, 600);
    EXPECT_EQ(find<QLabel>("tools_title")->font().pixelSize(), 28);
    page->resize(759, 600);
    EXPECT_EQ(find<QLabel>("tools_title")->font().pixelSize(), 24);
}

TEST_F(ToolsPageTest, APageOpenedWhileASessionRunsShowsIt)
{
    awaitTaskReal(enabler->enableWithDebugToken(DebugTokenGrant::fromReply(reply(3600, 3600)), [] { return true; }));
    ASSERT_TRUE(logger.isActive());
    show();
    EXPECT_TRUE(shown("tools_debug_pill"));
    EXPECT_TRUE(shown("tools_debug_card"));
    EXPECT_TRUE(shown("debug_log_panel"));
}

TEST_F(ToolsPageTest, TheCrashTestsNeedTheCoresTriggersAndCrashOnlyAfterConfirmation)
{
    bool available = false;
    QList<ToolsPage::CrashTrigger> crashes;
    deps.crashTriggersAvailable = [&available] { return available; };
    deps.crash = [&crashes](ToolsPage::CrashTrigger trigger) { crashes.append(trigger); };
    QStringList toolsLines;
    const SecureLogger::MessageTap previousTap = SecureLogger::setMessageTap([&toolsLines](const QString& message) {
        if (message.startsWith(QStringLiteral("[Tools]")))
            toolsLines.append(message);
    });
    awaitTaskReal(enabler->enableWithDebugToken(DebugTokenGrant::fromReply(reply(3600, 3600)), [] { return true; }));

    ToolsPage* without = show();
    EXPECT_TRUE(shown("debug_log_panel"));
    EXPECT_FALSE(without->findChild<QWidget*>(QStringLiteral("tools_crash_tests"))->isVisibleTo(without))
        << "a core without the three exports shows no crash tests";

    available = true;
    ToolsPage* page = show();
    ASSERT_TRUE(page->findChild<QWidget*>(QStringLiteral("tools_crash_tests"))->isVisibleTo(page));
    auto* segfault = page->findChild<QPushButton*>(QStringLiteral("tools_crash_segfault"));
    EXPECT_EQ(segfault->text(), QStringLiteral("Trigger SIGSEGV"));
    const auto answer = [this, segfault](const char* button) {
        segfault->click();
        settle();
        auto* choice = window.findChild<DialogActionButton*>(QString::fromLatin1(button));
        ASSERT_TRUE(choice) << button;
        QTest::mouseClick(choice, Qt::LeftButton, {}, choice->rect().center());
        settle();
    };
    answer("confirm_dialog_cancel");
    EXPECT_TRUE(crashes.isEmpty());
    EXPECT_TRUE(toolsLines.isEmpty()) << "a cancelled confirmation writes no log line";
    answer("confirm_dialog_confirm");
    EXPECT_EQ(crashes, QList<ToolsPage::CrashTrigger> { ToolsPage::CrashTrigger::segfault });
    EXPECT_EQ(toolsLines, QStringList { QStringLiteral("[Tools] Debug crash trigger confirmed: SIGSEGV — invoking now") });
    SecureLogger::setMessageTap(previousTap);
}

} // namespace
