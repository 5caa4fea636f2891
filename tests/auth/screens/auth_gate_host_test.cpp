/*
 * Checks which screen the auth gate host displays as its gate moves between sign-in, the signed-in
 * shell and a startup issue, and how its dialogs and issue screen are worded. The fixture runs an
 * AuthGate whose prerequisites and security result the test completes itself, then settles and
 * reads the object name of the host's current widget. The reset tests bring up the issue of a
 * failed security start, confirm a reset and look at the recorded reset calls and the message
 * shown. The text tests need no running gate; they switch a process-wide locale, which has to be
 * put back afterwards.
 */
#include "app/auth/pending_logout_revocation_exception.h"
#include "app/auth/screens/auth_gate_dialogs.h"
#include "app/auth/screens/auth_gate_host.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/startup/screens/startup_issue_screen.h"
#include "tests/auth/auth_gate_rig.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLocale>
#include <QPushButton>

namespace {

using namespace std::chrono_literals;

// The order of the bases matters: AuthGateRig is built from clock(), so VirtualTimeTest has to be
// constructed before it.
class AuthGateHostTest : public VirtualTimeTest, public AuthGateRig {
protected:
    AuthGateHostTest()
        : AuthGateRig(clock())
    {
    }
    ~AuthGateHostTest() override
    {
        // Deleting the host deletes the gate with it. The unique_ptr then holds a stale pointer,
        // and release() drops it so that the gate is not deleted a second time.
        delete host;
        gate.release(); // owned by the host
    }
    void showHost(AuthGateHost::SignInFactory signIn = {})
    {
        gate = std::make_unique<AuthGate>(prerequisites.future(), deps());
        // The host is attached before the gate starts, and both futures are complete by then, so
        // one settle() is enough to reach the first lasting screen.
        host = new AuthGateHost(gate.get(), std::move(signIn), {});
        security.complete(AuthGate::SecurityInitResult { true, std::nullopt });
        prerequisites.complete();
        gate->start();
        settle();
    }
    QString shownKey() const { return host->current() ? host->current()->objectName() : QString(); }

    // Null until a test builds it. shownKey() dereferences it, so the host has to exist before
    // that call.
    AuthGateHost* host = nullptr;
};

TEST_F(AuthGateHostTest, WithoutASignInScreenTheHostSaysSignInIsNotAvailable)
{
    showHost();
    EXPECT_EQ(shownKey(), QStringLiteral("auth_sign_in_unavailable"));
    auto* title = host->findChild<QLabel*>(QStringLiteral("auth_sign_in_unavailable_title"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), QStringLiteral("Sign-in is not available"));
}

TEST_F(AuthGateHostTest, TheSignInScreenHandsOverToTheShellAndLogoutComesBack)
{
    // Keeps the callback given to the factory, so the test can play the sign-in screen and report
    // a finished login when it wants.
    std::function<void()> completion;
    showHost([&completion](std::function<void()> onLoggedIn, QWidget* parent) {
        completion = std::move(onLoggedIn);
        auto* w = new QWidget(parent);
        w->setObjectName(QStringLiteral("auth_screen"));
        return w;
    });
    ASSERT_EQ(shownKey(), QStringLiteral("auth_screen"));
    ASSERT_TRUE(completion);
    // Set before completion() runs, so whatever reads the token during the hand-over already finds
    // the new session.
    token = QStringLiteral("st_new");
    completion();
    settle();
    ASSERT_EQ(shownKey(), QStringLiteral("auth_signed_in"));
    auto* logout = host->findChild<QPushButton*>(QStringLiteral("auth_logout_button"));
    ASSERT_NE(logout, nullptr);
    logout->click();
    settle();
    EXPECT_EQ(shownKey(), QStringLiteral("auth_screen"));
    // Returning to the sign-in screen is not enough: the logout must also have been passed on to
    // the server neighbour.
    EXPECT_TRUE(neighbours.calls.contains(QStringLiteral("server_logout")));
}

TEST_F(AuthGateHostTest, AnIssueShowsTheIssueScreenWithRetryWhenAllowed)
{
    gate = std::make_unique<AuthGate>(prerequisites.future(), deps());
    host = new AuthGateHost(gate.get(), {}, {});
    prerequisites.complete();
    gate->start();
    // Security fails only after the gate has started. The test gives just this reason and sets no
    // issue flag, so the gate itself has to arrive at the network issue, whose title is checked
    // below.
    security.complete(AuthGate::SecurityInitResult { false, QStringLiteral("V3 bootstrap failed: no origin answered") });
    settle();
    ASSERT_EQ(shownKey(), QStringLiteral("startup_issue_screen"));
    auto* title = host->findChild<QLabel*>(QStringLiteral("startup_issue_title"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), QStringLiteral("Couldn't reach the server"));
    auto* retry = host->findChild<QPushButton*>(QStringLiteral("startup_issue_retry"));
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(retry->text(), QStringLiteral("Retry"));
}

TEST(StartupIssueTexts, TheGatesIssueGivesTheScreensTitleAndBody)
{
    // The expected texts are English, so the default locale is pinned here and put back after the
    // loop. The checks inside the loop are EXPECTs, which do not leave the test early and skip
    // that last step.
    QLocale::setDefault(QLocale(QLocale::English));
    struct Row {
        const char* name;
        // Same order as the columns of the rows. The "slow" row also has deviceIdentityUnavailable
        // set and still expects the slow title, so slow outranks the missing device identity; with
        // all four false the general "Environment checks failed" applies.
        bool slow, network, localIdentity, deviceIdentityUnavailable;
        const char* title;
        const char* bodyEnd;
    };
    const Row rows[] = {
        { "waiting", false, false, false, true, "Waiting for the device identity", "usually within seconds, or tap Retry." },
        { "slow", true, false, false, true, "Environment checks are still running", "Try again shortly." },
        { "network", false, true, false, false, "Couldn't reach the server", "The app also retries on its own." },
        { "local identity", false, false, true, false, "Environment checks failed", "or reset sign-in on this device." },
        { "other", false, false, false, false, "Environment checks failed", "Restart the app and try again." },
    };
    for (const Row& row : rows) {
        AuthGate::StartupIssue issue;
        issue.slow = row.slow;
        issue.network = row.network;
        issue.localIdentity = row.localIdentity;
        issue.deviceIdentityUnavailable = row.deviceIdentityUnavailable;
        StartupIssueScreen screen(AuthGateHost::issueScreenInputs(issue, nullptr, nullptr));
        EXPECT_EQ(screen.titleText(), QString::fromUtf8(row.title)) << row.name;
        // Only the end of the body is compared, which is where the advice to the user stands. On a
        // mismatch the row's name and the full body are printed.
        EXPECT_TRUE(screen.bodyText().endsWith(QString::fromUtf8(row.bodyEnd))) << row.name << ": " << screen.bodyText().toStdString();
    }
    QLocale::setDefault(QLocale::system());
}

class AuthGateHostResetTest : public AuthGateHostTest {
protected:
    // Done in the constructor and destructor so that the locale is put back even when an ASSERT
    // ends a test early.
    AuthGateHostResetTest() { QLocale::setDefault(QLocale(QLocale::English)); }
    ~AuthGateHostResetTest() override { QLocale::setDefault(QLocale::system()); }

    // The host on screen with the issue of a failed identity storage reload.
    void showLocalIssue()
    {
        gate = std::make_unique<AuthGate>(prerequisites.future(), deps());
        host = new AuthGateHost(gate.get(), {}, {});
        host->resize(800, 600);
        // The window has to be really shown here: button() and shownLabel() filter on isVisible(),
        // which is false for children of a window that was never shown.
        host->show();
        prerequisites.complete();
        gate->start();
        security.complete(AuthGate::SecurityInitResult { false, QStringLiteral("identity storage reload failed") });
        settle();
        ASSERT_EQ(shownKey(), QStringLiteral("startup_issue_screen"));
    }
    // The shown one: a closed dialog waits for its deletion until the event loop runs.
    QPushButton* button(const char* key) const
    {
        for (QPushButton* b : host->findChildren<QPushButton*>(QString::fromLatin1(key)))
            if (b->isVisible())
                return b;
        // Null means that no visible button has this key, even if a hidden one with the same name
        // still exists.
        return nullptr;
    }
    QLabel* shownLabel(const char* key) const
    {
        for (QLabel* label : host->findChildren<QLabel*>(QString::fromLatin1(key)))
            if (label->isVisible())
                return label;
        return nullptr;
    }
    // Presses the reset and confirms it in its dialog.
    void confirmReset()
    {
        QPushButton* reset = button("startup_issue_reset");
        ASSERT_NE(reset, nullptr);
        ASSERT_TRUE(reset->isVisible());
        reset->click();
        // Looked up right after the click with no settle() between, so the dialog must open within
        // the click and must not block in an event loop of its own.
        QPushButton* confirm = button("startup_issue_reset_confirm");
        ASSERT_NE(confirm, nullptr);
        confirm->click();
        settle();
    }
};

TEST_F(AuthGateHostResetTest, AConfirmedPartialResetShowsItsMessageForFourSecondsAfterTheRecheck)
{
    showLocalIssue();
    // The ignored argument tells whether an earlier pending sign-out may be given up. On a first
    // confirmation it is false, as the recorded list shows.
    resetAnswer = [](bool) { return Future<StartupSignInResetResult>::ready(StartupSignInResetResult::partial); };
    confirmReset();
    EXPECT_EQ(resetCalls, QList<bool> { false });
    // The re-check met the same failure: the issue screen again, and the message over it.
    EXPECT_EQ(shownKey(), QStringLiteral("startup_issue_screen"));
    QLabel* message = shownLabel("startup_issue_reset_partial");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(), QStringLiteral("The sign-in on this device was reset, but some local records could not be cleared."));
    // The clock is virtual, so the four seconds cost no real waiting. shownLabel() skips hidden
    // labels, so the check holds whether the message was deleted or only hidden.
    settle(4s);
    EXPECT_EQ(shownLabel("startup_issue_reset_partial"), nullptr);
}

TEST_F(AuthGateHostResetTest, APendingSignOutSaysNothingChangedAndTheNextConfirmationWarns)
{
    showLocalIssue();
    // Refuses until accept is true. A second confirmation can therefore succeed only if the host
    // remembers the refusal and passes the user's consent on, which gives the calls { false, true
    // }.
    resetAnswer = [](bool accept) {
        if (!accept)
            return Future<StartupSignInResetResult>::failed(std::make_exception_ptr(PendingLogoutRevocationException()));
        return Future<StartupSignInResetResult>::ready(StartupSignInResetResult::complete);
    };
    confirmReset();
    QLabel* message = shownLabel("startup_issue_reset_logout_pending");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(),
        QStringLiteral(
            "A sign-out from this device hasn't reached the server yet, so nothing was changed. Check your network and try again."));

    // Opens the dialog without confirming it, so its text can be read first; confirmReset() would
    // press straight through.
    button("startup_issue_reset")->click();
    const QList<QLabel*> labels = host->findChildren<QLabel*>();
    // The warning is looked for in all visible labels by its ending. The blank line in front shows
    // that it is appended to the dialog's usual text and does not replace it.
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
        return l->isVisible()
            && l->text().endsWith(
                QStringLiteral("\n\nAn earlier sign-out from this device hasn't reached the server. Resetting gives it up: "
                               "that session stays valid on the server until it expires."));
    }));
    button("startup_issue_reset_confirm")->click();
    settle();
    // The extra parentheses keep the comma inside the list from splitting the macro's arguments.
    EXPECT_EQ(resetCalls, (QList<bool> { false, true }));
    // A full reset shows no message.
    EXPECT_EQ(shownLabel("startup_issue_reset_failed"), nullptr);
    EXPECT_EQ(shownLabel("startup_issue_reset_partial"), nullptr);
}

TEST_F(AuthGateHostResetTest, ATunnelThatStaysUpShowsTheFailedMessage)
{
    showLocalIssue();
    // The tunnel still counts as connected after being stopped. The reset must then not be
    // attempted at all, so resetCalls stays empty and the user gets the failed message.
    services.stillConnectedAfterStop = true;
    confirmReset();
    EXPECT_TRUE(resetCalls.isEmpty());
    QLabel* message = shownLabel("startup_issue_reset_failed");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(), QStringLiteral("Couldn't reset the sign-in right now. Try again in a moment."));
    // The same screen stays, its actions open again.
    EXPECT_TRUE(button("startup_issue_reset")->isEnabled());
}

} // namespace

namespace {

TEST(AuthGateDialogsText, TheDesktopConfirmationSaysWhenTheLinkCameFromOutsideAndShowsTheCleanedDevice)
{
    LoginLink link;
    link.kind = QuickLoginKind::desktopConfirm;
    link.platform = QStringLiteral("windows");
    // U+202E turns the direction of the text after it, which could make a device name read as
    // something else. The expected message has a plain space in its place.
    link.name = QStringLiteral("Office\u202EPC");
    LocaleController::instance().setLocale(QLocale(QLocale::English));
    EXPECT_EQ(AuthGateDialogs::desktopLoginMessage(true, link),
        QStringLiteral("This request came from an external link. Allow the signed-in account to complete sign-in on the "
                       "desktop?\n\nDevice details from the link (not verified):\nwindows · Office PC"));
    LocaleController::instance().setLocale(QLocale(QLocale::Chinese, QLocale::China));
    EXPECT_EQ(AuthGateDialogs::desktopLoginMessage(true, link),
        QStringLiteral(
            "此请求来自外部链接。是否允许当前已登录账号在桌面端完成登录？\n\n链接提供的设备信息（未经验证）：\nwindows · Office PC"));
    // With both details empty the whole device block disappears, heading included, and with the
    // first argument false so does the sentence about the external link. Only the question
    // remains.
    link.platform.clear();
    link.name.clear();
    EXPECT_EQ(AuthGateDialogs::desktopLoginMessage(false, link), QStringLiteral("是否允许当前已登录账号在桌面端完成登录？"));
    LocaleController::instance().setLocale(QLocale(QLocale::English));
}

TEST(AuthGateDialogsText, EachLoginLinkNoticeAndRefusalHasItsChineseWording)
{
    using Notice = AuthGatePrompts::Notice;
    AuthGateDialogs dialogs(nullptr);
    LocaleController::instance().setLocale(QLocale(QLocale::Chinese, QLocale::China));
    // text() words a notice in the locale of the moment, so the rows have to be built before the
    // switch back to English below. A refusal made from a bare message and code, such as "refused"
    // with 5000, comes out unchanged.
    const std::pair<QString, const char*> rows[] = {
        { dialogs.text(Notice::linkAlreadyHandled), "已有登录确认正在处理中，请先处理当前弹窗" },
        { dialogs.text(Notice::signOutBeforeTokenLogin), "当前已登录，请先退出当前账号后再使用扫码登录" },
        { dialogs.text(Notice::signInBeforeDesktopConfirm), "请先登录手机端账号后再确认桌面登录" },
        { dialogs.text(Notice::signedIn), "登录成功" },
        { dialogs.text(Notice::signedIn, QStringLiteral("a@b.test")), "登录成功：a@b.test" },
        { dialogs.text(Notice::desktopLoginConfirmed), "桌面端登录已确认" },
        { dialogs.text(Notice::loginFailed, QStringLiteral("x")), "登录失败：x" },
        { dialogs.text(QrLoginError(QrLoginReason::invalidLink)), "无效的链接" },
        { dialogs.text(QrLoginError(QrLoginReason::codeExpired)), "QR 码已过期，请重新获取" },
        { dialogs.text(QrLoginError(QrLoginReason::serviceUnavailable)), "服务暂不可用" },
        { dialogs.text(QrLoginError(QrLoginReason::otherAirportBuild)), "二维码不属于当前机场版本，请使用对应机场客户端" },
        { dialogs.text(QrLoginError(QrLoginReason::crossAirportUnsupported)), "当前客户端不支持跨机场登录，请使用对应机场客户端" },
        { dialogs.text(QrLoginError(QrLoginReason::airportNotConfigured)), "当前机场未配置，无法确认桌面端登录" },
        { dialogs.text(QrLoginError(QrLoginReason::airportSwitchedDuringConfirm)), "确认期间机场已切换，请重新扫描二维码" },
        { dialogs.text(QrLoginError(QrLoginReason::airportMismatch)), "当前登录机场与二维码不匹配" },
        { dialogs.text(QrLoginError(QStringLiteral("refused"), QStringLiteral("5000"))), "refused" },
        // A refusal the encrypted path worded around the service's message reads in the user's language.
        { dialogs.text(QrLoginError(QStringLiteral("too many requests: slow down"), QStringLiteral("2003"),
              EncryptedHttpProblem::tooFrequent, QStringLiteral("slow down"))),
            "请求过于频繁: slow down" },
    };
    LocaleController::instance().setLocale(QLocale(QLocale::English));
    for (const auto& [text, expected] : rows)
        EXPECT_EQ(text, QString::fromUtf8(expected));
    // The same object now answers in English, so it holds on to no wording from the earlier
    // locale.
    EXPECT_EQ(dialogs.text(QrLoginError(QrLoginReason::invalidLink)), QStringLiteral("Invalid link"));
}

} // namespace
