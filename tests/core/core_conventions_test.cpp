// The call conventions at the core boundary: texts in and out, the one JSON decoder, the
// pending error text of worker calls, and workers that outlive their callers' waits.

#include "tests/core/core_test_support.h"
#include "tests/support/app_log_capture.h"

#include "app/core/core_errors.h"
#include "app/core/core_text.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/runtime/app_error.h"
#include "app/runtime/timeout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// Core-owned texts stand-in: counts what comes back through the release function.
int g_released = 0;
void countingRelease(char* text)
{
    ++g_released;
    std::free(text);
}
char* coreText(const char* bytes)
{
    const size_t n = std::strlen(bytes);
    char* p = static_cast<char*>(std::malloc(n + 1));
    std::memcpy(p, bytes, n + 1);
    return p;
}

TEST(CoreTextTest, TheJsonDecoderReleasesEveryTextButANullOne)
{
    struct Case {
        const char* name;
        const char* reply; // nullptr: a null pointer
        bool object;
        bool logged;
    } cases[] = {
        { "object", "{\"a\":1}", true, false },
        { "array", "[1,2]", false, false },
        { "text", "\"x\"", false, false },
        { "not json", "{\"a\":", false, true },
        { "invalid utf-8", "{\"a\":\"\xC3\x28\"}", false, true },
        { "null pointer", nullptr, false, false },
    };
    for (const Case& c : cases) {
        g_released = 0;
        QStringList log;
        const std::optional<Json> doc = decodeCoreJsonReply(c.reply ? coreText(c.reply) : nullptr, &countingRelease,
            QStringLiteral("queryCapabilities"), [&log](const QString& line) { log << line; });
        EXPECT_EQ(doc.has_value(), c.object) << c.name;
        EXPECT_EQ(g_released, c.reply ? 1 : 0) << c.name;
        ASSERT_EQ(log.size(), c.logged ? 1 : 0) << c.name;
        if (c.logged) {
            EXPECT_TRUE(log.first().startsWith(QStringLiteral("[ZynCore] queryCapabilities parse error: "))) << c.name;
        }
    }
}

TEST(CoreTextTest, MalformedUtf8IsReleasedBeforeTheErrorReachesTheCaller)
{
    g_released = 0;
    EXPECT_THROW(takeCoreText(coreText("ok \xFF\xFE"), &countingRelease), CoreFormatError);
    EXPECT_EQ(g_released, 1);
    g_released = 0;
    EXPECT_EQ(takeCoreText(coreText("caf\xC3\xA9"), &countingRelease), QStringLiteral("caf\u00E9"));
    EXPECT_EQ(g_released, 1);
    EXPECT_FALSE(takeCoreText(nullptr, &countingRelease).has_value());
    EXPECT_EQ(g_released, 1);
}

class CoreWorkerTest : public VirtualTimeTest {
protected:
    CoreInstall core;
    AppLogCapture log;
};

TEST_F(CoreWorkerTest, AFailedStartHandsItsErrorTextOverOnce)
{
    auto bindings = core.loaded();
    ASSERT_TRUE(bindings);
    core.script({ { "exports", { { "zyn_begin", { { "rc", -9 }, { "last_error", "scripted start failure" } } } } } });
    Future<qint64> start = bindings->start(QStringLiteral("{}"));
    ASSERT_TRUE(waitUntilReady(start));
    EXPECT_EQ(start.result(), -9);
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] start() -> -9 (worker isolate)")));

    // The core's own last error moves on; the worker's text is still handed over first.
    EXPECT_EQ(bindings->setCrashDir(QString()), -1);
    EXPECT_EQ(bindings->lastError(), QStringLiteral("scripted start failure"));
    EXPECT_EQ(bindings->lastError(), QStringLiteral("zyn_set_crash_dir: directory is NULL or empty"));
}

TEST_F(CoreWorkerTest, ASuccessfulStopLeavesNoPendingErrorText)
{
    auto bindings = core.loaded();
    ASSERT_TRUE(bindings);
    core.script({ { "exports", { { "zyn_begin", { { "rc", -9 }, { "last_error", "worker text" } } } } } });
    ASSERT_TRUE(waitUntilReady(bindings->start(QStringLiteral("{}"))));
    core.script(Json::object());
    Future<qint64> stop = bindings->stop();
    ASSERT_TRUE(waitUntilReady(stop));
    EXPECT_EQ(stop.result(), 0);
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] stop() -> 0 (worker isolate)")));
    bindings->setCrashDir(QString());
    EXPECT_EQ(bindings->lastError(), QStringLiteral("zyn_set_crash_dir: directory is NULL or empty"));
}

TEST_F(CoreWorkerTest, HangingStartAndStopOutliveTheirWaitsAndStillFinish)
{
    auto bindings = core.loaded();
    ASSERT_TRUE(bindings);
    for (const char* exportName : { "zyn_begin", "zyn_end" }) {
        const bool isStart = std::strcmp(exportName, "zyn_begin") == 0;
        const Duration limit = isStart ? Duration(30000) : Duration(5000);
        core.script({ { "exports", { { exportName, { { "hang", true }, { "rc", 7 } } } } } });
        Future<qint64> call = isStart ? bindings->start(QStringLiteral("{}")) : bindings->stop();
        Future<qint64> waited = withTimeout(call, limit);
        advance(limit);
        ASSERT_TRUE(waited.isReady()) << exportName;
        EXPECT_THROW(waited.result(), TimeoutError) << exportName;
        EXPECT_FALSE(call.isReady()) << exportName; // abandoned, not killed
        core.script({ { "exports", { { exportName, { { "rc", 7 } } } } } }); // the hang ends
        ASSERT_TRUE(waitUntilReady(call)) << exportName;
        EXPECT_EQ(call.result(), 7) << exportName;
        EXPECT_TRUE(log.contains(
            QString::fromLatin1(isStart ? "[ZynCore] start() -> 7 (worker isolate)" : "[ZynCore] stop() -> 7 (worker isolate)")))
            << exportName;
    }
}

TEST_F(CoreWorkerTest, WrappersRefuseUnloadedBindingsAndAbsentExportsAnswerTheirValue)
{
    auto unloaded = core.bindings({});
    for (Future<qint64> f : { unloaded->start(QStringLiteral("{}")), unloaded->stop(), unloaded->reloadRouting(QStringLiteral("{}")),
             unloaded->updateNativeTunBypass({}), unloaded->startNativeTun({}) }) {
        ASSERT_TRUE(f.isReady());
        EXPECT_THROW(f.result(), CoreStateError);
    }
    EXPECT_THROW(unloaded->queryCapabilities(), CoreStateError);
    EXPECT_EQ(unloaded->recoverOrphanedNativeTun(), -2);
    EXPECT_TRUE(log.contains(QStringLiteral(
        "[ZynCore] recoverOrphanedNativeTun: zyn_tun_native_recover_orphans not bound (loaded=false) — returning -2 synthetic")));
    Future<OutboundSwapResult> swap = unloaded->swapOutbounds(QStringLiteral("[]"));
    ASSERT_TRUE(swap.isReady());
    EXPECT_EQ(swap.result().kind(), OutboundSwapResult::Kind::unsupported);
}

TEST_F(CoreWorkerTest, ACoreWithoutTunAnswersEachTunCallWithItsAbsentValue)
{
    auto bindings = core.loaded(QStringLiteral(ZYNCORE_NO_TUN_PATH));
    ASSERT_TRUE(bindings);
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] Optional native desktop TUN FFI functions not exported")));
    EXPECT_FALSE(bindings->exports().hasNativeTun());
    EXPECT_FALSE(bindings->exports().tunHealthWaitAvailable);
    // No worker is started: the answers are there at once.
    Future<qint64> bypass = bindings->updateNativeTunBypass({ QStringLiteral("203.0.113.9") });
    ASSERT_TRUE(bypass.isReady());
    EXPECT_EQ(bypass.result(), -2);
    EXPECT_TRUE(
        log.contains(QStringLiteral("[ZynCore] updateNativeTunBypass: FFI symbol not bound (older core) — returning -2 synthetic")));
    Future<qint64> start = bindings->startNativeTun({});
    ASSERT_TRUE(start.isReady());
    EXPECT_EQ(start.result(), -2);
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] Native desktop TUN FFI not available")));
    EXPECT_EQ(bindings->startNativeTunAsync({}), -2);
    EXPECT_EQ(bindings->nativeTunStartStatus(1), -2);
    EXPECT_FALSE(bindings->probeTun().has_value());
    EXPECT_EQ(bindings->recoverOrphanedNativeTun(), -2);
    EXPECT_TRUE(log.contains(QStringLiteral("not bound (loaded=true) — returning -2 synthetic")));
    Future<qint64> reload = bindings->reloadRouting(QStringLiteral("{}"));
    ASSERT_TRUE(waitUntilReady(reload)); // the routing group is still there
    EXPECT_FALSE(reload.hasError());
}

} // namespace
