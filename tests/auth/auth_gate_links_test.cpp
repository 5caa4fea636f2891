#include "tests/auth/auth_gate_rig.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

const QString tokenLink = QStringLiteral("brammoric://login?airport=AIRPORT_3B71E9D04A62&token=tk-1");
const QString desktopLink = QStringLiteral("brammoric://confirm-desktop?sid=s-9&airport=AIRPORT_3B71E9D04A62&name=Office");

class AuthGateLinksTest : public VirtualTimeTest, public AuthGateRig {
protected:
    AuthGateLinksTest()
        : AuthGateRig(clock())
    {
    }
    void handle(const QString& link, bool external = false)
    {
        spawn(gate->handleLoginLink(link, external), QStringLiteral("test link"));
        settle();
    }
};

TEST_F(AuthGateLinksTest, ALinkThatArrivesDuringTheChecksIsHandledOnceTheyEndWithTheExternalWording)
{
    // The start-up checks hold at the prerequisites.
    startGate(false);
    ASSERT_EQ(gate->view(), View::loading);
    links.deliver(desktopLink);
    links.deliver(tokenLink); // the newer link replaces the older one
    settle();
    EXPECT_TRUE(prompts.dialogs.isEmpty());
    EXPECT_EQ(gate->pendingLoginLink(), tokenLink);
    prerequisites.complete();
    settle();
    EXPECT_EQ(prompts.dialogs, QStringList { QStringLiteral("token_login") });
    EXPECT_EQ(linkCalls, QStringList { QStringLiteral("token_login:tk-1:AIRPORT_3B71E9D04A62") });
    EXPECT_EQ(gate->view(), View::shell);
    EXPECT_EQ(prompts.toasts, QStringList { QStringLiteral("success:signedIn(link@b.test)") });
    EXPECT_FALSE(gate->pendingLoginLink().has_value());
}

TEST_F(AuthGateLinksTest, TheStartLinkWaitsForTheChecksAndAnotherSchemeIsIgnored)
{
    links.deliver(QStringLiteral("https://example.test/login?token=x"));
    links.deliver(desktopLink);
    token = QStringLiteral("st_live");
    startGate();
    ASSERT_EQ(gate->view(), View::shell);
    EXPECT_EQ(prompts.dialogs, QStringList { QStringLiteral("desktop_login:external") });
    EXPECT_EQ(prompts.lastDesktopLink.name, QStringLiteral("Office"));
    EXPECT_EQ(linkCalls, QStringList { QStringLiteral("confirm:s-9:AIRPORT_3B71E9D04A62") });
    EXPECT_EQ(prompts.toasts, QStringList { QStringLiteral("success:desktopLoginConfirmed") });
}

TEST_F(AuthGateLinksTest, TheSameTokenLinkTwiceLogsInOnceAndWhileSignedInItIsRefused)
{
    startGate();
    ASSERT_EQ(gate->view(), View::signIn);
    handle(tokenLink);
    ASSERT_EQ(gate->view(), View::shell);
    handle(tokenLink);
    EXPECT_EQ(linkCalls.size(), 1);
    // Another token link while signed in: told to sign out first; nothing asked or sent.
    handle(QStringLiteral("brammoric:login?airport=AIRPORT_3B71E9D04A62&token=tk-2"));
    EXPECT_EQ(prompts.dialogs, QStringList { QStringLiteral("token_login") });
    EXPECT_EQ(linkCalls.size(), 1);
    EXPECT_EQ(prompts.toasts.last(), QStringLiteral("info:signOutBeforeTokenLogin"));
}

TEST_F(AuthGateLinksTest, EachRefusalShowsItsTextAndChangesNothing)
{
    struct Row {
        const char* name;
        bool signedIn;
        QString link;
        std::optional<qint64> serviceError;
        const char* toast;
    };
    const Row rows[] = {
        { "desktop link signed out", false, desktopLink, std::nullopt, "info:signInBeforeDesktopConfirm" },
        { "desktop link of another airport", true, QStringLiteral("brammoric://confirm-desktop?sid=s-9&airport=AIRPORT_OTHER"),
            std::nullopt, "error:qr.airportMismatch" },
        { "token link of another airport", false, QStringLiteral("brammoric://login?airport=AIRPORT_OTHER&token=tk"), std::nullopt,
            "error:qr.otherAirportBuild" },
        { "expired desktop code", true, desktopLink, 2001, "error:qr.codeExpired" },
        { "service down", false, tokenLink, 4003, "error:qr.serviceUnavailable" },
        { "other service error keeps its message", false, tokenLink, 5000, "error:refused" },
        { "unusable link", false, QStringLiteral("brammoric://login?airport=AIRPORT_3B71E9D04A62&token=%20"), std::nullopt,
            "error:qr.invalidLink" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        token = row.signedIn ? std::optional<QString>(QStringLiteral("st_live")) : std::nullopt;
        prompts.toasts.clear();
        linkServiceError = row.serviceError;
        startGate();
        const View before = gate->view();
        handle(row.link);
        EXPECT_EQ(prompts.toasts, QStringList { QString::fromUtf8(row.toast) });
        EXPECT_EQ(gate->view(), before);
        gate.reset();
    }
}

TEST_F(AuthGateLinksTest, ASecondLinkWhileTheFirstIsBeingConfirmedIsTurnedAway)
{
    startGate();
    prompts.autoAnswer.reset();
    handle(tokenLink);
    handle(desktopLink);
    EXPECT_EQ(prompts.toasts, QStringList { QStringLiteral("info:linkAlreadyHandled") });
    prompts.answer(false);
    settle();
    EXPECT_TRUE(linkCalls.isEmpty());
    EXPECT_EQ(gate->view(), View::signIn);
    // Declined, not completed: the same link may be tried again.
    prompts.autoAnswer = true;
    handle(tokenLink);
    EXPECT_EQ(linkCalls.size(), 1);
}

TEST_F(AuthGateLinksTest, ALinkConfirmedWhileALogoutStartedDoesNothing)
{
    token = QStringLiteral("st_live");
    startGate();
    prompts.autoAnswer.reset();
    handle(desktopLink);
    services.disconnectHeld = true;
    spawn(gate->logout(), QStringLiteral("logout"));
    settle();
    prompts.answer(true);
    settle();
    EXPECT_TRUE(linkCalls.isEmpty());
    EXPECT_TRUE(prompts.toasts.isEmpty());
    services.disconnectHeld = false;
}

TEST_F(AuthGateLinksTest, TwoDeviceLimitReportsOpenOneDialogWhoseConfirmOpensTheDevicesPage)
{
    startGate();
    prompts.autoAnswer.reset();
    gate->onDeviceLimit(QStringLiteral("  5 of 5 devices  "));
    gate->onDeviceLimit(QStringLiteral("again"));
    EXPECT_TRUE(prompts.dialogs.isEmpty()); // after the current frame
    settle();
    EXPECT_EQ(prompts.dialogs, QStringList { QStringLiteral("device_limit:5 of 5 devices") });
    prompts.answer(true);
    settle();
    EXPECT_EQ(prompts.dialogs.last(), QStringLiteral("device_page"));
    // Closed: a later report opens it again; cancelled opens no page.
    gate->onDeviceLimit(QString());
    settle();
    prompts.answer(false);
    settle();
    EXPECT_EQ(prompts.dialogs.mid(2), QStringList { QStringLiteral("device_limit:") });
}

TEST(LoginLinkDeviceLabel, MarksBecomeBlanksAndLongNamesAreCutToSixtyFourCharacters)
{
    const QString rlo = QString(QChar(0x202E));
    const QString name
        = QStringLiteral("Evil") + rlo + QStringLiteral("gpj.exe\t\tPC") + QString(QChar(0x200B)) + QString(100, QLatin1Char('x'));
    const QString label = LoginLink::deviceLabel(name);
    EXPECT_TRUE(label.startsWith(QStringLiteral("Evil gpj.exe PC x")));
    EXPECT_EQ(label.size(), 64);
    EXPECT_FALSE(label.contains(rlo));
    // A letter with a combining mark counts once.
    const QString accented = QString(70, QLatin1Char('e')).replace(0, 1, QStringLiteral("e\u0301"));
    EXPECT_EQ(LoginLink::deviceLabel(accented).size(), 65);
    LoginLink link;
    link.platform = QStringLiteral(" linux ");
    link.name = QStringLiteral("Office");
    EXPECT_EQ(link.deviceLine(), QStringLiteral("linux · Office"));
}

} // namespace
