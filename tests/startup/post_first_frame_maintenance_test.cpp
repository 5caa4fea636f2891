/*
 * Runs the maintenance that follows the first frame with its steps replaced by lambdas, most of
 * which log a name in `events`, and checks their order, the timeline marks, the console lines and
 * the issue codes. Once the prerequisites are done, the window, the subscriptions and the entry
 * pool start side by side; the bundle hooks, idle policies and memory trim follow when all three
 * have ended. The lambdas read the fixture's error members and completers when they are called, so
 * a test sets these before it starts the run.
 */
#include "app/runtime/app_error.h"
#include "app/startup/post_first_frame_maintenance.h"
#include "app/startup/startup_tracer.h"
#include "app/storage/secure/secure_storage_adoption_deferred_error.h"
#include "app/storage/secure/secure_storage_locked_error.h"
#include "tests/startup/quiet_tracer.h"
#include "tests/support/drive.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace Qt::StringLiterals;

namespace {

class PostFirstFrameMaintenanceTest : public VirtualTimeTest {
protected:
    PostFirstFrameMaintenanceTest()
        : tracer(quietTracer(clock()))
    {
    }

    // The lambdas capture the fixture by pointer, so the returned object must not outlive the test
    // that made it.
    PostFirstFrameMaintenance make()
    {
        PostFirstFrameMaintenance::Steps s;
        s.prepareDesktopFrame = [this] {
            events << u"prepare"_s;
            return Future<void>::ready();
        };
        s.initDesktopWindow = [this] {
            events << u"window"_s;
            return windowError ? Future<void>::failed(windowError) : Future<void>::ready();
        };
        s.loadUserSubscriptions = [this] {
            events << u"subscriptions"_s;
            // The test owns this completer and can leave the load pending, complete it or fail it.
            // Settling it before run() makes the step end at once.
            return subscriptionsLoad.future();
        };
        s.loadUserSubscriptionsAfterUnlock = [this] {
            events << u"subscriptions after unlock"_s;
            return afterUnlock.future();
        };
        s.startMergeRestores = [this] { events << u"merge restores"_s; };
        s.entryPoolSubscribed = [this] { return poolSubscribed; };
        s.subscribeEntryPool = [this] {
            events << u"pool subscribe"_s;
            // Keeps the answer of entryPoolSubscribed in step with what the fake subscribe has
            // done.
            poolSubscribed = true;
        };
        s.restoreEntryPoolCache = [this] {
            events << u"pool cache"_s;
            return poolError ? Future<void>::failed(poolError) : Future<void>::ready();
        };
        s.bundles.setKillSwitchDisconnectHook = [this](std::function<Future<void>()> hook) {
            // This failure is thrown from the call itself, not carried by a future as in the
            // window and pool steps. It comes before the event is logged, so a refused hook leaves
            // no "kill switch hook" entry.
            if (hookError)
                std::rethrow_exception(hookError);
            events << u"kill switch hook"_s;
            killSwitchHook = std::move(hook);
        };
        s.bundles.setSessionKeyHexProvider = [this](std::function<Future<std::optional<QString>>()> provider) {
            events << u"key provider"_s;
            keyProvider = std::move(provider);
        };
        s.bundles.refreshStatus = [this] { events << u"refresh"_s; };
        s.bundles.startPeriodicPoll = [this] { events << u"poll"_s; };
        s.bundles.disconnectTunnel = [] { return Future<void>::ready(); };
        // An AppError made of "key" and "locked" is described as "key: locked", which is the text
        // the provider's console line must carry.
        s.bundles.sessionKey = [] { return Future<QByteArray>::failed(std::make_exception_ptr(AppError(u"key"_s, u"locked"_s))); };
        s.installIdlePolicies = [this] { events << u"idle"_s; };
        s.installMemoryTrim = [this] { events << u"trim"_s; };
        s.reportIssue = [this](const QString& code, const QString&, std::exception_ptr) {
            issues << code;
            return Future<void>::ready();
        };
        s.console = [this](const QString& line) { console << line; };
        return PostFirstFrameMaintenance(std::move(s), *tracer);
    }

    std::unique_ptr<StartupTracer> tracer;
    // Drops the first field of each timeline line and keeps all the rest, details included. A line
    // that ends in "| user_subscription.init.locked | udid_absent" gives
    // "user_subscription.init.locked | udid_absent", so expected phases must name the detail when
    // there is one.
    QStringList phases() const
    {
        QStringList out;
        for (const QString& line : tracer->lines())
            out << line.section(u" | "_s, 1);
        return out;
    }

    // A null pointer means that the step succeeds; a set one is the error it fails with.
    std::exception_ptr windowError, poolError, hookError;
    Completer<void> subscriptionsLoad;
    Completer<void> afterUnlock;
    bool poolSubscribed = false;
    std::function<Future<void>()> killSwitchHook;
    std::function<Future<std::optional<QString>>()> keyProvider;
    QStringList events;
    QStringList issues;
    QStringList console;
};

TEST_F(PostFirstFrameMaintenanceTest, TheThreeTasksRunTogetherAfterThePrerequisitesThenTheBundleHooksIdlePoliciesAndTrim)
{
    PostFirstFrameMaintenance maintenance = make();
    Completer<void> prerequisites;
    maintenance.onFirstFrame(12, prerequisites.future());
    // The desktop frame is prepared as soon as the first frame is reported, while the
    // prerequisites are still pending; no other step may start yet.
    EXPECT_EQ(events, QStringList { u"prepare"_s });
    prerequisites.complete();
    advance(std::chrono::milliseconds(1));
    // The window does not wait for the subscriptions, but the rest waits for all three.
    EXPECT_EQ(events, (QStringList { u"prepare"_s, u"window"_s, u"subscriptions"_s, u"pool subscribe"_s, u"pool cache"_s }));
    // The window counts as settled although the subscriptions are still loading, so whoever waits
    // for it is not held up by storage.
    EXPECT_TRUE(maintenance.windowSettled().isReady());
    subscriptionsLoad.complete();
    advance(std::chrono::milliseconds(1));
    // Skips the five events checked above. The comparison is exact, so it also shows that
    // refreshStatus, which would log "refresh", is not called on this path.
    EXPECT_EQ(
        events.mid(5), (QStringList { u"merge restores"_s, u"kill switch hook"_s, u"key provider"_s, u"poll"_s, u"idle"_s, u"trim"_s }));
    // The pool is ready before the subscriptions because the test completes their load last. The
    // idle policies appear in `events` but leave no mark here.
    EXPECT_EQ(phases(),
        (QStringList { u"quellin.first_frame"_s, u"desktop_window.init.start"_s, u"desktop_window.init.ready"_s,
            u"user_subscription.init.start"_s, u"entry_pool.init.start"_s, u"entry_pool.init.ready"_s, u"user_subscription.init.ready"_s,
            u"bundle_runtime.kill_switch_hook.ready"_s, u"bundle_runtime.session_key_provider.ready"_s, u"bundle_runtime.poll.ready"_s,
            u"memory_trim.ready"_s }));
    EXPECT_TRUE(console.contains(u"[Main] BundleRuntimeService kill-switch disconnect hook wired"_s));
    EXPECT_TRUE(console.contains(u"[Main] BundleRuntimeService periodic poll started"_s));
    EXPECT_TRUE(issues.isEmpty());

    ASSERT_TRUE(keyProvider);
    // The provider handed to the bundles turns a failing session key into an empty result and a
    // console line, so its caller gets "no key" and not an error.
    const Future<std::optional<QString>> none = keyProvider();
    ASSERT_TRUE(driveUntilReady(clock(), none));
    EXPECT_EQ(none.result(), std::nullopt);
    EXPECT_TRUE(
        console.contains(u"[Main] sessionKeyHexProvider: master key unavailable (key: locked) \u2014 LKG install skipped this cycle"_s));
}

// One way for secure storage to refuse the load: the suffix of the test's name, the error the load
// fails with, and the timeline entry expected for it, detail included.
struct RefusedLoad {
    const char* name;
    std::exception_ptr error;
    const char* phase;
};

class RefusedSubscriptionLoad : public PostFirstFrameMaintenanceTest, public ::testing::WithParamInterface<RefusedLoad> { };

TEST_P(RefusedSubscriptionLoad, ALockedOrDeferredStorageLoadsTheSubscriptionsAfterTheUnlock)
{
    // The load fails before the run begins, so the step hands back a future that already holds the
    // error.
    subscriptionsLoad.fail(GetParam().error);
    PostFirstFrameMaintenance maintenance = make();
    drive(clock(), maintenance.run(Future<void>::ready()));
    EXPECT_TRUE(phases().contains(QString::fromUtf8(GetParam().phase)));
    EXPECT_TRUE(events.contains(u"subscriptions after unlock"_s));
    // The merge restores need the loaded subscriptions, so they are held back until the load after
    // the unlock has ended. The rest of the sequence does not wait for that: "trim" is logged
    // while afterUnlock is still pending.
    EXPECT_FALSE(events.contains(u"merge restores"_s));
    EXPECT_TRUE(events.contains(u"trim"_s));
    afterUnlock.complete();
    advance(std::chrono::milliseconds(1));
    // The filter matches by substring, so a plain "user_subscription.init.ready" would show up as
    // a second entry. Just the one marked after_unlock may exist.
    EXPECT_EQ(phases().filter(u"user_subscription.init.ready"_s), QStringList { u"user_subscription.init.ready | after_unlock"_s });
    EXPECT_EQ(events.last(), u"merge restores"_s);
    EXPECT_TRUE(issues.isEmpty());
}

// The locked case carries the reason given to its error into the timeline, while the deferred case
// has no detail.
INSTANTIATE_TEST_SUITE_P(Storage, RefusedSubscriptionLoad,
    ::testing::Values(RefusedLoad { "locked", std::make_exception_ptr(SecureStorageLockedError(u"udid_absent"_s)),
                          "user_subscription.init.locked | udid_absent" },
        RefusedLoad { "deferred", std::make_exception_ptr(SecureStorageAdoptionDeferredError()), "user_subscription.init.deferred" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PostFirstFrameMaintenanceTest, AFailedSubscriptionLoadIsReportedAndTheMergeRestoresStillStart)
{
    // An ordinary error, unlike a locked or deferred storage, is not expected to clear up with an
    // unlock. It is reported as an issue, no second load is arranged, and the merge restores start
    // all the same.
    subscriptionsLoad.fail(std::make_exception_ptr(AppError(u"storage"_s, u"bad record"_s)));
    PostFirstFrameMaintenance maintenance = make();
    drive(clock(), maintenance.run(Future<void>::ready()));
    EXPECT_EQ(issues, QStringList { u"startup_user_subscription_init_failure"_s });
    EXPECT_TRUE(console.contains(u"[Main] User subscription init error: storage: bad record"_s));
    EXPECT_FALSE(events.contains(u"subscriptions after unlock"_s));
    EXPECT_TRUE(events.contains(u"merge restores"_s));
}

TEST_F(PostFirstFrameMaintenanceTest, ASubscribedPoolIsNotSubscribedAgainAndItsFailureIsOnlyAConsoleLine)
{
    // The pool already counts as subscribed, so the subscribe step is skipped, yet the cache is
    // still restored; that restore is what fails here.
    poolSubscribed = true;
    poolError = std::make_exception_ptr(AppError(u"entry_pool"_s, u"cache unreadable"_s));
    subscriptionsLoad.complete();
    PostFirstFrameMaintenance maintenance = make();
    drive(clock(), maintenance.run(Future<void>::ready()));
    EXPECT_FALSE(events.contains(u"pool subscribe"_s));
    EXPECT_TRUE(console.contains(u"[Main] Entry pool init error: entry_pool: cache unreadable"_s));
    EXPECT_FALSE(phases().contains(u"entry_pool.init.ready"_s));
    EXPECT_TRUE(issues.isEmpty());
}

TEST_F(PostFirstFrameMaintenanceTest, AFailingBundleHookIsAConsoleLineAndTheNextStepsRun)
{
    hookError = std::make_exception_ptr(AppError(u"bundles"_s, u"gone"_s));
    subscriptionsLoad.complete();
    PostFirstFrameMaintenance maintenance = make();
    drive(clock(), maintenance.run(Future<void>::ready()));
    EXPECT_TRUE(console.contains(u"[Main] Failed to wire kill-switch hook: bundles: gone"_s));
    EXPECT_FALSE(phases().contains(u"bundle_runtime.kill_switch_hook.ready"_s));
    // Compares everything from the key provider to the end, which shows that the refused hook cost
    // no later step.
    EXPECT_EQ(events.mid(events.indexOf(u"key provider"_s)), (QStringList { u"key provider"_s, u"poll"_s, u"idle"_s, u"trim"_s }));
}

TEST_F(PostFirstFrameMaintenanceTest, FailedPrerequisitesAreReportedAndNoWindowIsMade)
{
    PostFirstFrameMaintenance maintenance = make();
    drive(clock(), maintenance.run(Future<void>::failed(std::make_exception_ptr(AppError(u"x"_s, u"y"_s)))));
    // The window settles even though none was made; otherwise anything waiting for it would wait
    // forever.
    EXPECT_TRUE(maintenance.windowSettled().isReady());
    EXPECT_EQ(issues, QStringList { u"startup_post_frame_prerequisite_failure"_s });
    // Not even "prepare" is logged. In the first test it came from onFirstFrame() while the
    // prerequisites were pending; here run() is called directly.
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(PostFirstFrameMaintenanceTest, AFailedWindowIsReportedAndTheRestStillStarts)
{
    windowError = std::make_exception_ptr(AppError(u"window"_s, u"no display"_s));
    subscriptionsLoad.complete();
    PostFirstFrameMaintenance maintenance = make();
    drive(clock(), maintenance.run(Future<void>::ready()));
    // A failed window gives exactly one issue, and its error does not stop the steps that wait for
    // the three tasks: idle policies and trim are still the last two events.
    EXPECT_EQ(issues, QStringList { u"startup_desktop_window_failure"_s });
    EXPECT_TRUE(console.contains(u"[Main] Desktop window init error: window: no display"_s));
    EXPECT_TRUE(events.contains(u"window"_s));
    EXPECT_EQ(events.mid(events.size() - 2), (QStringList { u"idle"_s, u"trim"_s }));
}

} // namespace
