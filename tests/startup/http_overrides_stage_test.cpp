/*
 * Drives the HTTP overrides stage on a virtual clock and checks what it leaves on the tracer's
 * timeline and on the console. Each test holds the initialisation open with a Completer, so the
 * test decides whether the stage sees it end or runs into its time limit.
 */
#include "app/runtime/spawn.h"
#include "app/startup/http_overrides_stage.h"
#include "app/startup/startup_tracer.h"
#include "tests/startup/quiet_tracer.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace Qt::StringLiterals;

namespace {

class HttpOverridesStageTest : public VirtualTimeTest {
protected:
    Future<void> start(Future<void> init)
    {
        return toFuture(httpOverridesStage(std::move(init), *tracer, clock(), [this](const QString& line) { console << line; }));
    }

    // The tracer keeps a pointer to the base fixture's clock, which is built before this member
    // and destroyed after it.
    std::unique_ptr<StartupTracer> tracer = quietTracer(clock());
    QStringList console;
};

TEST_F(HttpOverridesStageTest, AReadyClientIsMarkedReady)
{
    Completer<void> init;
    const Future<void> stage = start(init.future());
    advance(std::chrono::milliseconds(300));
    init.complete();
    ASSERT_TRUE(stage.isReady());
    EXPECT_TRUE(tracer->lines().last().endsWith(u"| http_overrides.init.ready"_s));
    EXPECT_TRUE(console.isEmpty());
}

TEST_F(HttpOverridesStageTest, TheWaitEndsAfterTwoSecondsWhileTheInitialisationGoesOn)
{
    Completer<void> init;
    const Future<void> stage = start(init.future());
    advance(std::chrono::milliseconds(1999));
    EXPECT_FALSE(stage.isReady());
    // 1999 + 1 ms reaches the 2000 ms limit exactly. The stage then ends without an error of its
    // own: the timeout goes to the timeline and the console.
    advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(stage.isReady());
    EXPECT_FALSE(stage.hasError());
    EXPECT_TRUE(tracer->lines().last().endsWith(u"| http_overrides.init.error | timeout: operation timed out"_s));
    EXPECT_EQ(console, QStringList { u"[Main] HTTP overrides init error: timeout: operation timed out"_s });
    // The initialisation completes later; the stage has nothing more to mark.
    const qsizetype lines = tracer->lines().size();
    init.complete();
    EXPECT_EQ(tracer->lines().size(), lines);
}

} // namespace
