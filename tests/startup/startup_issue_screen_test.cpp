/*
 * Drives the startup issue screen as a user would and checks its texts, buttons, dialogs and
 * painting. The input flags choose the title, body and available actions; the buttons then call
 * back into counters held by the fixture. Reset and waiver pass through a confirmation first,
 * which also closes with no when the inputs turn busy or the shared action gate blocks. Widgets
 * are looked up by object name, so those names are part of what the tests hold fixed. The fixture
 * sets an English default locale, since the expected texts are mostly English.
 */
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/theme/app_colors.h"
#include "app/startup/screens/startup_issue_screen.h"
#include "app/startup/startup_action_gate.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QLocale>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace {

class StartupIssueScreenTest : public VirtualTimeTest {
protected:
    StartupIssueScreenTest() { QLocale::setDefault(QLocale(QLocale::English)); }
    // The default locale is process-wide, so it is put back for the tests that follow, including
    // after a test that changed it again.
    ~StartupIssueScreenTest() override { QLocale::setDefault(QLocale::system()); }

    // A full set of actions with the state flags left at their defaults; tests change single
    // fields before handing it over. The callbacks and the gate pointer refer to the fixture, so a
    // screen must not outlive it.
    StartupIssueInputs inputs()
    {
        StartupIssueInputs in;
        in.onRetry = [this] { ++retries; };
        in.onWaiver = [this] {
            ++waivers;
            return Future<void>::ready();
        };
        in.onReset = [this] { return Future<LocalIdentityResetOutcome>::ready(resetResult); };
        in.actionGate = &gate;
        return in;
    }
    static QPushButton* button(QWidget& screen, const char* key) { return screen.findChild<QPushButton*>(QString::fromLatin1(key)); }
    // A widget counts as visible when its ancestors are shown too, so the screen needs show()
    // before this is asked. A missing widget gives false, the same as a hidden one.
    static bool shown(QWidget& screen, const char* key)
    {
        QWidget* w = screen.findChild<QWidget*>(QString::fromLatin1(key));
        return w && w->isVisible();
    }
    // The label must exist, as the result of the lookup is used directly.
    static QString text(QWidget& screen, const char* key) { return screen.findChild<QLabel*>(QString::fromLatin1(key))->text(); }

    StartupActionGate gate;
    int retries = 0;
    int waivers = 0;
    // Outcome the fake reset returns; set it before the confirm button is clicked.
    LocalIdentityResetOutcome resetResult = LocalIdentityResetOutcome::reset;
};

// Input flags on one side and the expected texts and optional buttons on the other. bodyStart is a
// prefix, so the rest of the body can change freely.
struct TextCase {
    const char* name;
    bool stillRunning, networkFailure, needsFullRestart, deviceIdentityUnavailable;
    const char* title;
    const char* bodyStart;
    const char* retry;
    bool waiver, reset;
};

class StartupIssueTextTable : public StartupIssueScreenTest, public ::testing::WithParamInterface<TextCase> { };

TEST_P(StartupIssueTextTable, ShowsTheCasesTextsAndActions)
{
    const TextCase& c = GetParam();
    StartupIssueInputs in = inputs();
    in.stillRunning = c.stillRunning;
    in.networkFailure = c.networkFailure;
    in.needsFullRestart = c.needsFullRestart;
    in.deviceIdentityUnavailable = c.deviceIdentityUnavailable;
    StartupIssueScreen screen(std::move(in));
    // A fixed size and show() come before the checks, because shown() depends on real visibility.
    screen.resize(800, 600);
    screen.show();
    EXPECT_EQ(text(screen, "startup_issue_title"), QString::fromUtf8(c.title));
    EXPECT_TRUE(text(screen, "startup_issue_body").startsWith(QString::fromUtf8(c.bodyStart)))
        << text(screen, "startup_issue_body").toStdString();
    EXPECT_EQ(button(screen, "startup_issue_retry")->text(), QString::fromUtf8(c.retry));
    EXPECT_EQ(shown(screen, "startup_issue_waiver"), c.waiver);
    EXPECT_EQ(shown(screen, "startup_issue_reset"), c.reset);
}

// The first row sets two flags to fix their priority: still running wins over a missing device
// identity, so neither waiver nor reset is offered. With the identity flag alone the waiver
// appears. The network and failed rows offer the reset instead, and needsFullRestart changes just
// the advice at the end of the body.
INSTANTIATE_TEST_SUITE_P(Cases, StartupIssueTextTable,
    ::testing::Values(TextCase { "running_and_identity", true, false, false, true, "Environment checks are still running",
                          "Connection stays disabled", "Check again", false, false },
        TextCase {
            "identity", false, false, false, true, "Waiting for the device identity", "The system hasn't returned", "Retry", true, false },
        TextCase { "network", false, true, false, false, "Couldn't reach the server", "The app needs the server's configuration", "Retry",
            false, true },
        TextCase { "failed", false, false, false, false, "Environment checks failed",
            "The app stopped before authentication to protect local "
            "configuration and network state. Restart the app",
            "Check again", false, true },
        TextCase { "failed_restart", false, false, true, false, "Environment checks failed",
            "The app stopped before authentication to protect local configuration and network state. Quit the app completely",
            "Check again", false, true }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupIssueScreenTest, RetryRunsTheGatesActionAndIsDisabledWithAProgressRingWhileBusy)
{
    StartupIssueScreen screen(inputs());
    screen.show();
    button(screen, "startup_issue_retry")->click();
    EXPECT_EQ(retries, 1);
    StartupIssueInputs busy = inputs();
    busy.busy = true;
    // New inputs replace the old ones on the living screen, so the buttons have to be updated in
    // place.
    screen.setInputs(busy);
    EXPECT_FALSE(button(screen, "startup_issue_retry")->isEnabled());
    EXPECT_FALSE(button(screen, "startup_issue_reset")->isEnabled());
    // The label is empty while busy, leaving room for the progress ring.
    EXPECT_EQ(button(screen, "startup_issue_retry")->text(), QString());
    // click() does nothing on a disabled button, so the count stays at 1.
    button(screen, "startup_issue_retry")->click();
    EXPECT_EQ(retries, 1);
}

TEST_F(StartupIssueScreenTest, WithoutARetryActionThereIsNoRetryButton)
{
    StartupIssueInputs in = inputs();
    in.onRetry = nullptr;
    StartupIssueScreen screen(std::move(in));
    screen.show();
    EXPECT_FALSE(shown(screen, "startup_issue_retry"));
}

TEST_F(StartupIssueScreenTest, AnOpenResetConfirmationClosesWithNoWhenTheGateBecomesBusyOrBlocks)
{
    StartupIssueScreen screen(inputs());
    screen.resize(800, 600);
    screen.show();
    // The future stays open until the dialog is answered. Here no button is pressed; the change of
    // inputs has to answer it.
    const Future<bool> first = screen.confirm(StartupIssueScreen::Confirmation::reset);
    ASSERT_TRUE(shown(screen, "startup_issue_reset_confirm"));
    EXPECT_TRUE(shown(screen, "startup_issue_dialog_cancel"));
    StartupIssueInputs busy = inputs();
    busy.busy = true;
    screen.setInputs(busy);
    ASSERT_TRUE(first.isReady());
    EXPECT_FALSE(first.result());
    EXPECT_FALSE(screen.openConfirmation().has_value());

    // Leaving the busy state is needed before a confirmation can be opened again.
    screen.setInputs(inputs());
    const Future<bool> second = screen.confirm(StartupIssueScreen::Confirmation::reset);
    // The gate alone changes here, not the inputs, so the screen must react to the gate's own
    // notice and complete the future with false.
    gate.setBlocked(true);
    ASSERT_TRUE(second.isReady());
    EXPECT_FALSE(second.result());
    // While blocked nothing opens.
    EXPECT_FALSE(screen.confirm(StartupIssueScreen::Confirmation::reset).result());
}

TEST_F(StartupIssueScreenTest, AConfirmedResetShowsTheResultsMessageForFourSeconds)
{
    // Two separate settings are in play: this outcome picks the message after the reset, while
    // logoutRevocationPending adds a paragraph to the confirmation before it.
    resetResult = LocalIdentityResetOutcome::logoutPending;
    StartupIssueInputs in = inputs();
    in.logoutRevocationPending = true;
    StartupIssueScreen screen(std::move(in));
    screen.resize(800, 600);
    screen.show();
    button(screen, "startup_issue_reset")->click();
    ASSERT_TRUE(shown(screen, "startup_issue_reset_confirm"));
    // The paragraph is searched by its text among the visible labels, so the check doesn't depend
    // on an object name.
    const QList<QLabel*> labels = screen.findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
        return l->isVisible() && l->text().contains(u"An earlier sign-out from this device hasn't reached the server."_s);
    }));
    // The fake reset completes at once, so the result message is there straight after the click.
    button(screen, "startup_issue_reset_confirm")->click();
    ASSERT_TRUE(shown(screen, "startup_issue_reset_logout_pending"));
    EXPECT_EQ(text(screen, "startup_issue_reset_logout_pending"),
        u"A sign-out from this device hasn't reached the server yet, so nothing was changed. Check your network and try again."_s);
    // The message is removed by a timer on the virtual clock, so the four seconds pass without a
    // real wait.
    advance(std::chrono::seconds(4));
    EXPECT_FALSE(shown(screen, "startup_issue_reset_logout_pending"));
}

TEST_F(StartupIssueScreenTest, TheWaiverRunsOnlyAfterItsConfirmation)
{
    StartupIssueInputs in = inputs();
    in.deviceIdentityUnavailable = true;
    StartupIssueScreen screen(std::move(in));
    screen.resize(800, 600);
    screen.show();
    button(screen, "startup_issue_waiver")->click();
    // The first click just opens the dialog, and cancelling it must leave the count at 0 as well.
    EXPECT_EQ(waivers, 0);
    button(screen, "startup_issue_dialog_cancel")->click();
    EXPECT_EQ(waivers, 0);
    EXPECT_FALSE(screen.openConfirmation().has_value());
    // Deferred deletions wait for an event loop that isn't running here. Delivering them now
    // removes what the closed dialog released with deleteLater, so the next lookup of a dialog
    // button can't find an old one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    button(screen, "startup_issue_waiver")->click();
    button(screen, "startup_issue_waiver_confirm")->click();
    EXPECT_EQ(waivers, 1);
}

TEST_F(StartupIssueScreenTest, TheIconSitsInARounded56By56Box)
{
    StartupIssueScreen screen(inputs());
    screen.resize(800, 600);
    screen.show();
    auto* box = screen.findChild<RoundedBox*>(u"startup_issue_icon"_s);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->size(), QSize(56, 56));
    // Rounded corners, not a square and not a circle.
    EXPECT_GT(box->radius(), 0.0);
    // Half of the 56 pixel side is 28, the radius at which the box would become a circle.
    EXPECT_LT(box->radius(), 28.0);
    EXPECT_NE(box->fillColor(), 0u);
    auto* icon = box->findChild<IconView*>();
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(icon->isVisible());
    // The icon's geometry is relative to its parent, so it can be compared with the box's own rect
    // directly.
    EXPECT_TRUE(box->rect().contains(icon->geometry()));
    // Above the title.
    EXPECT_LT(box->mapTo(&screen, QPoint(0, 56)).y(), screen.findChild<QLabel*>(u"startup_issue_title"_s)->mapTo(&screen, QPoint()).y());
}

// inConfirmation tells whether the dialog has to be open for the button to exist or be visible;
// look is the expected value of the buttonLook property and also selects the pixel checks.
struct LookCase {
    const char* key;
    bool inConfirmation;
    const char* look;
};

class StartupIssueButtonLooks : public StartupIssueScreenTest, public ::testing::WithParamInterface<LookCase> { };

TEST_P(StartupIssueButtonLooks, EachButtonWearsItsLook)
{
    const LookCase& c = GetParam();
    StartupIssueInputs in = inputs();
    in.deviceIdentityUnavailable = !c.inConfirmation; // offers the waiver; the reset needs it clear
    StartupIssueScreen screen(std::move(in));
    screen.resize(800, 600);
    screen.show();
    if (c.inConfirmation)
        screen.confirm(StartupIssueScreen::Confirmation::reset);
    QPushButton* b = button(screen, c.key);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(b->isVisible());
    EXPECT_EQ(b->property("buttonLook").toString(), QString::fromLatin1(c.look));

    // What it paints: the accent fill, a border-coloured outline, or neither.
    const AppColors colors = AppColors::of(b);
    // The property alone wouldn't show that the style is applied, so the button is rendered and
    // two pixels at mid height are compared with the theme colours.
    const QImage image = b->grab().toImage();
    const int mid = image.height() / 2;
    // The leftmost pixel lies on the outline if there is one; halfway up, the rounded corners
    // don't reach it.
    const QRgb edge = image.pixel(0, mid);
    // Six pixels in is past the outline and shows the fill.
    const QRgb inside = image.pixel(6, mid);
    const std::string look = c.look;
    if (look == "filled") {
        EXPECT_EQ(inside, colors.accent);
    } else if (look == "outlined") {
        EXPECT_EQ(edge, colors.border);
        EXPECT_NE(inside, colors.accent);
    } else {
        // A text button must show neither sign, so both pixels are checked for the absence of the
        // colours the other looks use.
        EXPECT_NE(edge, colors.border);
        EXPECT_NE(inside, colors.accent);
    }
}

INSTANTIATE_TEST_SUITE_P(Buttons, StartupIssueButtonLooks,
    ::testing::Values(LookCase { "startup_issue_retry", false, "filled" }, LookCase { "startup_issue_waiver", false, "outlined" },
        LookCase { "startup_issue_reset", true, "text" }, LookCase { "startup_issue_reset_confirm", true, "filled" },
        LookCase { "startup_issue_dialog_cancel", true, "text" }),
    [](const auto& info) { return std::string(info.param.key); });

TEST_F(StartupIssueScreenTest, ATaiwanLocaleShowsTheChineseTexts)
{
    // This overrides the English default of the fixture. The Taiwan locale gets the same
    // simplified Chinese texts, with no separate traditional set.
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::Taiwan));
    StartupIssueInputs in = inputs();
    in.networkFailure = true;
    StartupIssueScreen screen(std::move(in));
    EXPECT_EQ(screen.titleText(), u"无法连接到服务器"_s);
    EXPECT_EQ(screen.retryLabel(), u"重试"_s);
    // The same screen answers in English after the switch, so titleText follows the current
    // default locale, and a language without its own texts falls back to English.
    QLocale::setDefault(QLocale(QLocale::French));
    EXPECT_EQ(screen.titleText(), u"Couldn't reach the server"_s);
}

} // namespace
