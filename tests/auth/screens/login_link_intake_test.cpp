#include "app/auth/login_link_intake.h"
#include "app/platform/deep_links.h"

#include <gtest/gtest.h>

namespace {

TEST(LoginLinkIntakeTest, HandsOverLoginLinksAndKeepsTheNewestWhileTheGateIsBusy)
{
    DeepLinks& links = DeepLinks::instance();
    links.takePending();
    links.deliver(QStringLiteral("brammoric://login?airport=A&token=start"));
    bool ready = false;
    QStringList handled;
    LoginLinkIntake intake({ &links, [&ready] { return ready; }, [&handled](const QString& l) { handled << l; } });
    intake.readInitialLoginLink();
    EXPECT_TRUE(handled.isEmpty());
    EXPECT_EQ(intake.pendingLink(), QStringLiteral("brammoric://login?airport=A&token=start"));
    // Forwarded by a later start while the gate still checks: the newer link wins.
    links.deliver(QStringLiteral("brammoric://confirm-desktop?sid=S1"));
    links.deliver(QStringLiteral("https://login?token=x")); // not ours: dropped by DeepLinks
    links.deliver(QStringLiteral("brammoric://settings")); // ours, but not a login link
    EXPECT_EQ(intake.pendingLink(), QStringLiteral("brammoric://confirm-desktop?sid=S1"));
    ready = true;
    intake.gateBecameReady();
    EXPECT_EQ(handled, QStringList { QStringLiteral("brammoric://confirm-desktop?sid=S1") });
    links.deliver(QStringLiteral("brammoric://login?airport=A&token=now"));
    EXPECT_EQ(handled.last(), QStringLiteral("brammoric://login?airport=A&token=now"));
    EXPECT_TRUE(links.takePending().isEmpty());
    intake.passOnLoginLink(QStringLiteral("brammoric://login?token=") + QString(5000, QLatin1Char('x'))); // oversized
    EXPECT_EQ(handled.size(), 2);
}

} // namespace
