/*
 * Steps the security start-up by hand on a virtual clock: storage, bootstrap, device, provider
 * choice, then the encrypted HTTP layer. Two completers hold the bootstrap and the encrypted layer
 * open, so a test decides when each ends. A failing step comes back as a result with success
 * false, not as an error of the future. When the configuration was served from the cache, the
 * result is given before the encrypted layer is up, and the wait for that layer goes on in the
 * background. A success also schedules deferred clean-up and crash report tasks three seconds
 * later.
 */
#include "app/runtime/app_error.h"
#include "app/startup/security_initializer.h"
#include "app/startup/startup_tracer.h"
#include "tests/startup/quiet_tracer.h"
#include "tests/support/drive.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace Qt::StringLiterals;

namespace {

class SecurityInitializerTest : public VirtualTimeTest {
protected:
    SecurityInitializerTest()
        : tracer(quietTracer(clock()))
    {
    }

    SecurityInitializer make()
    {
        SecurityInitializer::Steps s;
        s.secureStorageReady = [this] {
            events << u"storage"_s;
            return Future<void>::ready();
        };
        s.storageSummary = [] { return u"mode=legacy"_s; };
        s.bootstrap = [this] {
            events << u"bootstrap"_s;
            // Both this step and the encrypted one return the future of a fixture completer. A
            // second run in the same test therefore sees the outcome that was already set.
            return bootstrap.future();
        };
        s.lastBootstrapFailure = [] { return u"unavailable"_s; };
        s.servedFromCache = [this] { return fromCache; };
        s.initializeDevice = [this] {
            events << u"device"_s;
            return Future<void>::ready();
        };
        s.reselectProviderApi = [this] {
            events << u"reselect"_s;
            return Future<void>::ready();
        };
        s.initializeEncryptedHttp = [this] {
            events << u"encrypted_http"_s;
            return encrypted.future();
        };
        s.deferred.cleanupTempFiles = [this] {
            events << u"deferred"_s;
            return cleanupError ? Future<int>::failed(cleanupError) : Future<int>::ready(2);
        };
        s.deferred.crashReportsAllowed = [this] { return crashReports; };
        s.deferred.uploadCrashReports = [this] { return crashTask(u"upload"_s); };
        s.deferred.processNativeDumps = [this] { return crashTask(u"dumps"_s); };
        s.deferred.cleanupCrashReports = [this] { return crashTask(u"crash_cleanup"_s); };
        s.console = [this](const QString& line) { console << line; };
        return SecurityInitializer(std::move(s), *tracer, &clock());
    }

    // Keeps just the phase name of each line. A line that ends in "|
    // security.encrypted_http.timeout | elapsed_ms=8000" gives "security.encrypted_http.timeout";
    // tests that need the details read the tracer's lines directly.
    QStringList phases() const
    {
        QStringList out;
        for (const QString& line : tracer->lines())
            out << line.section(u" | "_s, 1, 1);
        return out;
    }

    // The task's name doubles as the first part of its error, so a failing "upload" shows up on
    // the console as "upload: refused" and each handler's line can be told apart.
    Future<void> crashTask(const QString& name)
    {
        events << name;
        return failingCrashTasks.contains(name) ? Future<void>::failed(std::make_exception_ptr(AppError(name, u"refused"_s)))
                                                : Future<void>::ready();
    }

    // A successful run whose deferred tasks have had their 3 s.
    void runAndWaitForTheDeferredTasks()
    {
        // The initializer lives only until this method returns, so the three seconds have to pass
        // in here.
        SecurityInitializer init = make();
        const Future<SecurityInitResult> run = init.start();
        bootstrap.complete({ true, std::nullopt, false });
        encrypted.complete();
        // A fatal assertion leaves this method only; the calling test would carry on with its own
        // checks.
        ASSERT_TRUE(run.isReady());
        advance(std::chrono::seconds(3));
    }

    std::unique_ptr<StartupTracer> tracer;
    std::exception_ptr cleanupError;
    bool crashReports = true;
    QStringList failingCrashTasks;
    QStringList console;
    Completer<SecurityInitializer::BootstrapOutcome> bootstrap;
    Completer<void> encrypted;
    bool fromCache = false;
    QStringList events;
};

TEST_F(SecurityInitializerTest, ConcurrentStartsShareOneRunAndALaterStartBeginsAnother)
{
    SecurityInitializer init = make();
    const Future<SecurityInitResult> first = init.start();
    const Future<SecurityInitResult> second = init.start();
    // The second call joins the run in progress and gets the same future, which is why the
    // bootstrap is logged once.
    EXPECT_TRUE(first.sameAs(second));
    EXPECT_EQ(events.count(u"bootstrap"_s), 1);
    bootstrap.complete({ true, std::nullopt, false });
    encrypted.complete();
    ASSERT_TRUE(driveUntilReady(clock(), first));
    EXPECT_TRUE(first.result().success);
    EXPECT_EQ(events.mid(0, 5), (QStringList { u"storage"_s, u"bootstrap"_s, u"device"_s, u"reselect"_s, u"encrypted_http"_s }));
    // Once a run has ended nothing is kept as running, so the next start() begins a new one with a
    // future of its own and the count goes to 2.
    EXPECT_FALSE(init.running().has_value());
    EXPECT_FALSE(init.start().sameAs(first));
    EXPECT_EQ(init.runs(), 2);
}

TEST_F(SecurityInitializerTest, AFailedBootstrapAnswersItsKindAndSchedulesNoTasks)
{
    SecurityInitializer init = make();
    const Future<SecurityInitResult> run = init.start();
    advance(std::chrono::milliseconds(1500));
    // The three values are the success flag, the kind of failure and whether the network caused
    // it. The kind ends up in the message and in the timeline, the last flag in networkFailure.
    bootstrap.complete({ false, u"networkError"_s, true });
    ASSERT_TRUE(run.isReady());
    EXPECT_FALSE(run.result().success);
    EXPECT_EQ(run.result().message, u"V3 bootstrap failed: networkError"_s);
    EXPECT_TRUE(run.result().networkFailure);
    EXPECT_TRUE(
        tracer->lines().last().endsWith(u"security.v3_bootstrap.error | elapsed_ms=1500 result=networkError failure=unavailable"_s));
    // Ten seconds is well past the three-second delay, so the absence of "deferred" means the
    // tasks were never scheduled and are not merely late.
    advance(std::chrono::seconds(10));
    EXPECT_FALSE(events.contains(u"deferred"_s));
    EXPECT_FALSE(events.contains(u"device"_s));
}

TEST_F(SecurityInitializerTest, AThrowingStepIsAFailureResultNotAnError)
{
    // The remaining steps stay unset because the run must stop at the first one; going further
    // would call a step that is not there.
    SecurityInitializer::Steps s;
    s.secureStorageReady = [] { return Future<void>::failed(std::make_exception_ptr(AppError(u"storage"_s, u"locked"_s))); };
    s.console = [](const QString&) {};
    SecurityInitializer init(std::move(s), *tracer, &clock());
    const Future<SecurityInitResult> run = init.start();
    ASSERT_TRUE(run.isReady());
    EXPECT_FALSE(run.hasError());
    EXPECT_EQ(run.result().message, u"Security initialization failed: storage: locked"_s);
    EXPECT_EQ(phases().last(), u"security.initialize.error"_s);
}

TEST_F(SecurityInitializerTest, ACachedConfigurationAnswersBeforeTheKeyAndBoundsItsWaitToEightSeconds)
{
    fromCache = true;
    SecurityInitializer init = make();
    const Future<SecurityInitResult> run = init.start();
    bootstrap.complete({ true, std::nullopt, false });
    // The encrypted layer is still pending at this point; with the cached configuration its end is
    // not needed for the answer.
    ASSERT_TRUE(run.isReady());
    EXPECT_TRUE(run.result().success);
    EXPECT_EQ(phases().last(), u"security.v3_key_lifecycle.deferred"_s);
    // No virtual time has passed since the start, so 7999 + 1 ms lands exactly on the 8000 ms
    // limit.
    advance(std::chrono::milliseconds(7999));
    EXPECT_FALSE(phases().contains(u"security.encrypted_http.timeout"_s));
    advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(tracer->lines().filter(u"security.encrypted_http.timeout | elapsed_ms=8000"_s).size() == 1);
    // The end of the wait marks the timeout and then still marks the layer ready, both with
    // elapsed_ms=8000, so a ready mark alone does not prove that the initialisation finished.
    EXPECT_TRUE(tracer->lines().filter(u"security.encrypted_http.ready | elapsed_ms=8000"_s).size() == 1);
    // This brings the clock to 9 s. The deferred tasks have run by then, so their three seconds do
    // not count from the end of the 8 s wait, which would put them at 11 s.
    advance(std::chrono::seconds(1));
    encrypted.complete(); // the initialisation still ends later, in the background
    EXPECT_TRUE(events.contains(u"deferred"_s));
}

TEST_F(SecurityInitializerTest, TheDeferredTasksRunThreeSecondsAfterASuccess)
{
    SecurityInitializer init = make();
    const Future<SecurityInitResult> run = init.start();
    bootstrap.complete({ true, std::nullopt, false });
    encrypted.complete();
    ASSERT_TRUE(run.isReady());
    // Without a cached configuration the result waits for the encrypted layer, and the last mark
    // is "ready" where the cached path has "deferred".
    EXPECT_EQ(phases().last(), u"security.v3_key_lifecycle.ready"_s);
    advance(std::chrono::milliseconds(2999));
    EXPECT_FALSE(events.contains(u"deferred"_s));
    advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(events.contains(u"deferred"_s));
}

TEST_F(SecurityInitializerTest, TheDeferredTasksCleanTheTempFilesThenStartTheCrashTasksEachWithItsOwnHandler)
{
    cleanupError = std::make_exception_ptr(AppError(u"temp"_s, u"unlistable"_s));
    // All four tasks fail at once, which shows that none of them stops the next and that the
    // closing console line is still written.
    failingCrashTasks = QStringList { u"upload"_s, u"dumps"_s, u"crash_cleanup"_s };
    runAndWaitForTheDeferredTasks();
    EXPECT_EQ(events.mid(events.indexOf(u"deferred"_s)), (QStringList { u"deferred"_s, u"upload"_s, u"dumps"_s, u"crash_cleanup"_s }));
    EXPECT_EQ(console,
        (QStringList { u"[Security] Temp file cleanup failed: temp: unlistable"_s,
            u"[Security] Crash report upload failed: upload: refused"_s, u"[Security] Kiln crash dump upload failed: dumps: refused"_s,
            u"[Security] Crash report cleanup failed: crash_cleanup: refused"_s, u"[Security] Background tasks completed"_s }));
}

TEST_F(SecurityInitializerTest, WithCrashReportsOffTheDeferredTasksOnlyCleanTheTempFiles)
{
    crashReports = false;
    runAndWaitForTheDeferredTasks();
    EXPECT_TRUE(events.contains(u"deferred"_s));
    // The setting governs all three crash tasks, the clean-up of old reports included; cleaning
    // the temporary files does not depend on it.
    for (const QString& task : { u"upload"_s, u"dumps"_s, u"crash_cleanup"_s })
        EXPECT_FALSE(events.contains(task)) << task.toStdString();
    EXPECT_EQ(console, QStringList { u"[Security] Background tasks completed"_s });
}

TEST_F(SecurityInitializerTest, AFailedKeyLifecycleInTheBackgroundMarksItsCutErrorAndKeepsTheResult)
{
    fromCache = true;
    SecurityInitializer init = make();
    const Future<SecurityInitResult> run = init.start();
    bootstrap.complete({ true, std::nullopt, false });
    ASSERT_TRUE(run.isReady());
    advance(std::chrono::milliseconds(2000));
    // The text is 300 characters long to show the two treatments: the timeline gets the first 120
    // and "...", the console gets the whole text.
    encrypted.fail(std::make_exception_ptr(std::runtime_error(std::string(300, 'k'))));
    // The result was handed out before the background failure and does not change afterwards.
    EXPECT_TRUE(run.result().success);
    EXPECT_TRUE(tracer->lines().last().endsWith(
        u"security.encrypted_http.error | elapsed_ms=2000 error="_s + QString(120, QLatin1Char('k')) + u"..."_s));
    EXPECT_TRUE(console.contains(u"[Security] Deferred V3 key initialization failed: "_s + QString(300, QLatin1Char('k'))));
}

TEST(ErrorDetail, CutsLongTextsTo120Characters)
{
    const auto longError = std::make_exception_ptr(std::runtime_error(std::string(300, 'e')));
    // The cut text is 123 characters long, since the three dots come on top of the 120 that are
    // kept. A text within the limit is returned as it is, without dots.
    EXPECT_EQ(errorDetail(longError), QString(120, QLatin1Char('e')) + u"..."_s);
    EXPECT_EQ(errorDetail(std::make_exception_ptr(std::runtime_error("short"))), u"short"_s);
}

} // namespace
