// The desktop's URL opener: xdg-open with the address alone, and whether the desktop took it
// by how xdg-open ended, in virtual time.

#include "app/platform/linux/xdg_url_opener.h"

#include "tests/support/fake_process_launcher.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class XdgUrlOpenerTest : public VirtualTimeTest {
protected:
    FakeProcessLauncher launcher;
};

TEST_F(XdgUrlOpenerTest, TookTheAddressOnlyWhenXdgOpenSucceedsOrItsHandlerKeepsRunning)
{
    struct Case {
        const char* name;
        FakeProcessReply reply;
        bool taken;
    };
    FakeProcessReply noHandler;
    noHandler.exitCode = 3; // "no method available for opening"
    FakeProcessReply failed;
    failed.exitCode = 4;
    FakeProcessReply slowFailure;
    slowFailure.exitCode = 3;
    slowFailure.runFor = 4s;
    FakeProcessReply opened;
    FakeProcessReply browserRuns = FakeProcessReply::hanging();
    const Case cases[] = {
        { "handedOver", opened, true },
        { "noHandler", noHandler, false },
        { "handlerFailed", failed, false },
        { "noHandlerAfterAWhile", slowFailure, false },
        { "handlerStillRunning", browserRuns, true },
        { "noXdgOpen", FakeProcessReply::missing(), false },
    };
    for (const Case& c : cases) {
        launcher.clearStarted();
        launcher.reply(QStringLiteral("xdg-open"), c.reply);
        XdgUrlOpener opener(launcher, clock());
        const Future<bool> taken = opener.open(QUrl(QStringLiteral("https://pay.example.test/o/D1?mid=1&x=a%20b")));
        advance(4900ms);
        if (!c.reply.hangs)
            ASSERT_TRUE(taken.isReady()) << c.name;
        advance(200ms);
        ASSERT_TRUE(taken.isReady()) << c.name << ": answered within five seconds";
        EXPECT_EQ(taken.result(), c.taken) << c.name;
        ASSERT_EQ(launcher.startsOf(QStringLiteral("xdg-open")), 1) << c.name;
        EXPECT_EQ(launcher.argumentsOf(QStringLiteral("xdg-open")).first(),
            QStringList { QStringLiteral("https://pay.example.test/o/D1?mid=1&x=a%20b") })
            << c.name;
        EXPECT_EQ(launcher.started().first()->kills + launcher.started().first()->terminates, 0) << c.name << ": the browser stays";
    }
}

TEST_F(XdgUrlOpenerTest, TheChildGetsNoDaemonSecret)
{
    qputenv("TARNWELL_CORED_HMAC_SECRET", "s3cret");
    launcher.reply(QStringLiteral("xdg-open"), FakeProcessReply {});
    XdgUrlOpener opener(launcher, clock());
    EXPECT_TRUE(opener.open(QUrl(QStringLiteral("https://pay.example.test/"))).result());
    qunsetenv("TARNWELL_CORED_HMAC_SECRET");
    ASSERT_EQ(launcher.started().size(), 1);
    EXPECT_FALSE(launcher.started().first()->entry.environment.contains(QStringLiteral("TARNWELL_CORED_HMAC_SECRET")));
}

} // namespace
