#include "app/auth/views/auth_gate_dialogs.h"
#include "app/auth/views/auth_gate_host.h"
#include "app/auth/views/startup_issue_view.h"
#include "tests/auth/auth_gate_rig.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

namespace {

using namespace std::chrono_literals;

class AuthGateHostTest : public VirtualTimeTest, public AuthGateRig {
protected:
    AuthGateHostTest()
        : AuthGateRig(clock())
    {
    }
    ~AuthGateHostTest() override
    {
        delete host;
        gate.release(); // owned by the host
    }
    void showHost(AuthGateHost::SignInFactory signIn = {})
    {
        gate = std::make_unique<AuthGate>(prerequisites.future(), deps());
        host = new AuthGateHost(gate.get(), std::move(signIn), {});
        security.complete(AuthGate::SecurityInitResult { true, std::nullopt });
        prerequisites.complete();
        gate->start();
        settle();
    }
    QString shownKey() const { return host->current() ? host->current()->objectName() : QString(); }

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
    std::function<void()> completion;
    showHost([&completion](std::function<void()> onLoggedIn, QWidget* parent) {
        completion = std::move(onLoggedIn);
        auto* w = new QWidget(parent);
        w->setObjectName(QStringLiteral("auth_screen"));
        return w;
    });
    ASSERT_EQ(shownKey(), QStringLiteral("auth_screen"));
    ASSERT_TRUE(completion);
    token = QStringLiteral("st_new");
    completion();
    settle();
    ASSERT_EQ(shownKey(), QStringLiteral("auth_signed_in"));
    auto* logout = host->findChild<QPushButton*>(QStringLiteral("auth_logout_button"));
    ASSERT_NE(logout, nullptr);
    logout->click();
    settle();
    EXPECT_EQ(shownKey(), QStringLiteral("auth_screen"));
    EXPECT_TRUE(neighbours.calls.contains(QStringLiteral("server_logout")));
}

TEST_F(AuthGateHostTest, AnIssueShowsTheIssueScreenWithRetryWhenAllowed)
{
    gate = std::make_unique<AuthGate>(prerequisites.future(), deps());
    host = new AuthGateHost(gate.get(), {}, {});
    prerequisites.complete();
    gate->start();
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

TEST(StartupIssueTexts, EachStateHasItsTitle)
{
    AuthGate::StartupIssue waiting;
    waiting.deviceIdentityUnavailable = true;
    EXPECT_EQ(StartupIssueView::title(waiting, false), QStringLiteral("Waiting for the device identity"));
    EXPECT_EQ(StartupIssueView::title(waiting, true), QStringLiteral("正在等待设备标识"));
    AuthGate::StartupIssue slow;
    slow.slow = true;
    slow.deviceIdentityUnavailable = true;
    EXPECT_EQ(StartupIssueView::title(slow, false), QStringLiteral("Environment checks are still running"));
    AuthGate::StartupIssue other;
    EXPECT_EQ(StartupIssueView::title(other, false), QStringLiteral("Environment checks failed"));
    other.localIdentity = true;
    EXPECT_TRUE(StartupIssueView::body(other, false).endsWith(QStringLiteral("or reset sign-in on this device.")));
}

} // namespace

namespace {

TEST(AuthGateDialogsText, TheDesktopConfirmationSaysWhenTheLinkCameFromOutsideAndShowsTheCleanedDevice)
{
    LoginLink link;
    link.kind = QuickLoginKind::desktopConfirm;
    link.platform = QStringLiteral("windows");
    link.name = QStringLiteral("Office\u202EPC");
    EXPECT_EQ(AuthGateDialogs::desktopLoginMessage(true, link),
        QStringLiteral(
            "此请求来自外部链接。是否允许当前已登录账号在桌面端完成登录？\n\n链接提供的设备信息（未经验证）：\nwindows · Office PC"));
    link.platform.clear();
    link.name.clear();
    EXPECT_EQ(AuthGateDialogs::desktopLoginMessage(false, link), QStringLiteral("是否允许当前已登录账号在桌面端完成登录？"));
}

} // namespace
