#include "app/bundles/bundle_runtime.h"

#include "app/core/kiln_ffi_bindings.h"
#include "app/presenters/bundle_kill_switch_source.h"
#include "app/runtime/virtual_clock.h"
#include "tests/support/app_log_capture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// The core as the runtime reads it: whether it exports the bundle group, and its reply.
struct FakeBundleCore {
    bool supported = true;
    std::optional<Json> reply;
    std::function<void()> beforeRead; // may throw, as a failing core read does
    int reads = 0;

    BundleRuntime::CoreAccess access()
    {
        BundleRuntime::CoreAccess core;
        core.supportsBundleRuntime = [this] { return supported; };
        core.readStatus = [this] {
            ++reads;
            if (beforeRead)
                beforeRead();
            return reply;
        };
        return core;
    }
};

Json engagedStatus(const char* switchId, qint64 sequence)
{
    return Json { { "running", true }, { "active_bundle_id", "b-1" }, { "kill_switch_engaged", true },
        { "kill_switch_policy",
            { { "switch_id", switchId }, { "reason_code", "ops_emergency" }, { "user_message", "Paused for maintenance" },
                { "engaged_at", 1767225600 }, { "sequence", sequence }, { "scope", "airport" }, { "scope_value", "t-9" } } } };
}

Json releasedStatus()
{
    return Json { { "running", true }, { "active_bundle_id", "b-1" }, { "kill_switch_engaged", false } };
}

class BundleRuntimeTest : public ::testing::Test {
protected:
    BundleRuntimeTest()
    {
        QObject::connect(
            &runtime, &BundleRuntime::statusChanged, &runtime, [this](const BundleRuntimeStatus& status) { published.append(status); });
        QObject::connect(
            &source, &KillSwitchSource::killSwitchEvent, &source, [this](const KillSwitchTransition& event) { events.append(event); });
    }

    void tick(Duration by = 1000ms)
    {
        time.clock.advance(by);
        QCoreApplication::processEvents();
    }

    ScopedVirtualClock time;
    AppLogCapture log;
    FakeBundleCore core;
    BundleRuntime runtime { core.access() };
    // The transitions as the service-paused layer receives them.
    BundleKillSwitchSource source { runtime };
    QList<BundleRuntimeStatus> published;
    QList<KillSwitchTransition> events;
};

// --- Poll ------------------------------------------------------------------------------

TEST_F(BundleRuntimeTest, PollStartsOnceAndTicksEverySecondWithoutGate)
{
    core.reply = releasedStatus();
    runtime.startPeriodicPoll();
    runtime.startPeriodicPoll();

    EXPECT_EQ(log.startingWith(QStringLiteral("[BundleRuntime] periodic poll")),
        QStringList { QStringLiteral("[BundleRuntime] periodic poll started (interval=1000ms)") });

    tick(999ms);
    EXPECT_EQ(runtime.pollTicks(), 0);
    EXPECT_EQ(core.reads, 0);
    tick(1ms);
    EXPECT_EQ(runtime.pollTicks(), 1);
    EXPECT_EQ(core.reads, 1);
    tick(3000ms);
    EXPECT_EQ(runtime.pollTicks(), 4);
    EXPECT_EQ(core.reads, 4);
    EXPECT_EQ(runtime.skippedPollTicks(), 0);
    EXPECT_EQ(runtime.status().activeBundleId, QStringLiteral("b-1"));
}

TEST_F(BundleRuntimeTest, ClosedGateCountsSkippedTicksWithoutReadingTheCore)
{
    core.reply = releasedStatus();
    bool open = false;
    runtime.setPollGate([&open] { return open; });
    runtime.startPeriodicPoll();

    tick(3000ms);
    EXPECT_EQ(runtime.pollTicks(), 3);
    EXPECT_EQ(runtime.skippedPollTicks(), 3);
    EXPECT_EQ(core.reads, 0);
    EXPECT_TRUE(published.isEmpty());

    open = true;
    tick();
    EXPECT_EQ(runtime.pollTicks(), 4);
    EXPECT_EQ(runtime.skippedPollTicks(), 3);
    EXPECT_EQ(core.reads, 1);
    EXPECT_EQ(published.size(), 1);
}

TEST_F(BundleRuntimeTest, ThrowingTickIsLoggedAndThePollGoesOn)
{
    core.reply = releasedStatus();
    core.beforeRead = [] { throw std::runtime_error("core read failed"); };
    runtime.startPeriodicPoll();

    tick();
    tick();
    EXPECT_EQ(log.startingWith(QStringLiteral("[BundleRuntime] periodic poll tick threw: ")),
        QStringList(2, QStringLiteral("[BundleRuntime] periodic poll tick threw: core read failed")));
    EXPECT_TRUE(published.isEmpty());

    core.beforeRead = {};
    tick();
    EXPECT_EQ(runtime.pollTicks(), 3);
    EXPECT_EQ(runtime.status().activeBundleId, QStringLiteral("b-1"));

    // A gate that throws is the tick's failure too, not the poll's end.
    runtime.setPollGate([]() -> bool { throw std::runtime_error("gate failed"); });
    tick();
    tick();
    EXPECT_EQ(log.count(QStringLiteral("[BundleRuntime] periodic poll tick threw: gate failed")), 2);
    EXPECT_EQ(runtime.pollTicks(), 5);
}

// --- Status ----------------------------------------------------------------------------

TEST_F(BundleRuntimeTest, StatusIsPublishedOnlyWhenItChanges)
{
    core.reply = releasedStatus();
    runtime.refreshStatus();
    runtime.refreshStatus();
    ASSERT_EQ(published.size(), 1);
    EXPECT_TRUE(published[0].running);
    EXPECT_EQ(published[0].activeBundleId, QStringLiteral("b-1"));

    (*core.reply)["active_bundle_id"] = "b-2";
    (*core.reply)["lkg_age_seconds"] = 42;
    runtime.refreshStatus();
    ASSERT_EQ(published.size(), 2);
    EXPECT_EQ(runtime.status().activeBundleId, QStringLiteral("b-2"));
    EXPECT_EQ(runtime.status().lkgAgeSeconds, 42);

    // Nothing from the core falls back to the default status, published once.
    core.reply.reset();
    runtime.refreshStatus();
    runtime.refreshStatus();
    ASSERT_EQ(published.size(), 3);
    EXPECT_FALSE(runtime.status().running);
    EXPECT_EQ(runtime.status().activeBundleId, QString());
    EXPECT_EQ(runtime.status().lastActivationResult, QStringLiteral("None"));
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(BundleRuntimeTest, WithoutTheCoreNothingIsReadOrPublished)
{
    core.supported = false;
    core.reply = engagedStatus("sw-1", 3);
    runtime.startPeriodicPoll();
    tick(5000ms);

    EXPECT_EQ(core.reads, 0);
    EXPECT_EQ(runtime.pollTicks(), 5);
    EXPECT_TRUE(published.isEmpty());
    EXPECT_TRUE(events.isEmpty());
    EXPECT_FALSE(runtime.isEngaged());
    EXPECT_FALSE(runtime.status().running);
}

TEST_F(BundleRuntimeTest, ProcessInstanceDoesNotLoadTheCoreToRefresh)
{
    // No core is loaded in this process; a refresh must neither throw nor load one.
    BundleRuntime& process = BundleRuntime::instance();
    EXPECT_EQ(&process, &BundleRuntime::instance());
    EXPECT_NO_THROW(process.refreshStatus());
    EXPECT_FALSE(KilnFfiBindings::instance().isInitialized());
    EXPECT_FALSE(process.status().running);
    EXPECT_FALSE(process.isEngaged());
}

// --- Kill switch -----------------------------------------------------------------------

TEST_F(BundleRuntimeTest, EngageIsAnnouncedOnceWithItsPolicyAndDisconnectsAfterTheStep)
{
    int disconnects = 0;
    runtime.setKillSwitchDisconnectHook([&disconnects] {
        ++disconnects;
        return Future<void>::ready();
    });
    core.reply = engagedStatus("sw-1", 3);
    runtime.refreshStatus();

    ASSERT_EQ(events.size(), 1);
    EXPECT_TRUE(events[0].engaged);
    ASSERT_TRUE(events[0].policy);
    EXPECT_EQ(events[0].policy->switchId, QStringLiteral("sw-1"));
    EXPECT_EQ(events[0].policy->reasonCode, QStringLiteral("ops_emergency"));
    EXPECT_EQ(events[0].policy->userMessage, QStringLiteral("Paused for maintenance"));
    EXPECT_EQ(events[0].policy->sequence, 3);
    EXPECT_EQ(events[0].policy->scope, QStringLiteral("airport"));
    EXPECT_EQ(events[0].policy->scopeValue, QStringLiteral("t-9"));
    EXPECT_EQ(events[0].policy->engagedAt, QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC));
    EXPECT_FALSE(events[0].policy->autoClearAt.isValid());
    EXPECT_TRUE(runtime.isEngaged());
    EXPECT_EQ(log.startingWith(QStringLiteral("[BundleRuntime] kill-switch transition: ")),
        QStringList { QStringLiteral("[BundleRuntime] kill-switch transition: KillSwitchEvent(engaged=true, switchId=sw-1)") });

    // The hook runs after the applying step, not inside it.
    EXPECT_EQ(disconnects, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(disconnects, 1);
    EXPECT_TRUE(log.contains(QStringLiteral("[BundleRuntime] disconnect handler returned")));

    runtime.refreshStatus();
    QCoreApplication::processEvents();
    EXPECT_EQ(events.size(), 1);
    EXPECT_EQ(disconnects, 1);
}

TEST_F(BundleRuntimeTest, EngagedSwitchIsHeldUntilReleasedExplicitly)
{
    core.reply = engagedStatus("sw-1", 3);
    runtime.refreshStatus();
    ASSERT_EQ(events.size(), 1);

    // The core reports it off on its own: still engaged, with the old policy, no event.
    core.reply = releasedStatus();
    runtime.refreshStatus();
    EXPECT_TRUE(runtime.isEngaged());
    EXPECT_TRUE(runtime.status().killSwitchEngaged);
    ASSERT_TRUE(runtime.status().killSwitchPolicy);
    EXPECT_EQ(runtime.status().killSwitchPolicy->switchId, QStringLiteral("sw-1"));

    // The core goes away: the degraded status keeps it engaged too.
    core.supported = false;
    runtime.refreshStatus();
    EXPECT_TRUE(runtime.status().killSwitchEngaged);
    EXPECT_FALSE(runtime.status().running);
    ASSERT_TRUE(runtime.status().killSwitchPolicy);
    EXPECT_EQ(runtime.status().killSwitchPolicy->sequence, 3);

    // Another engaged policy replaces the held one without an event.
    core.supported = true;
    core.reply = engagedStatus("sw-2", 7);
    runtime.refreshStatus();
    ASSERT_TRUE(runtime.status().killSwitchPolicy);
    EXPECT_EQ(runtime.status().killSwitchPolicy->switchId, QStringLiteral("sw-2"));
    EXPECT_EQ(events.size(), 1);

    runtime.releaseHeldKillSwitch();
    ASSERT_EQ(events.size(), 2);
    EXPECT_FALSE(events[1].engaged);
    EXPECT_FALSE(events[1].policy);
    EXPECT_FALSE(runtime.isEngaged());
    EXPECT_EQ(runtime.status(), BundleRuntimeStatus {});
    EXPECT_TRUE(log.contains(QStringLiteral("[BundleRuntime] kill-switch transition: KillSwitchEvent(engaged=false, switchId=null)")));

    runtime.releaseHeldKillSwitch();
    core.reply = releasedStatus();
    runtime.refreshStatus();
    EXPECT_EQ(events.size(), 2);
}

TEST_F(BundleRuntimeTest, SuppressedOrFailingDisconnectHook)
{
    struct Case {
        const char* name;
        bool suppressBeforeEngage;
        bool suppressBeforeRun;
        std::function<Future<void>()> hook;
        int expectedCalls;
        const char* expectedLog;
    };
    const QList<Case> cases {
        { "suppressed at engage", true, false, [] { return Future<void>::ready(); }, 0, nullptr },
        { "suppressed before it runs", false, true, [] { return Future<void>::ready(); }, 0, nullptr },
        { "failed future", false, false, [] { return Future<void>::failed(std::make_exception_ptr(std::runtime_error("tunnel busy"))); }, 1,
            "[BundleRuntime] disconnect handler threw: tunnel busy" },
        { "throws at once", false, false, []() -> Future<void> { throw std::runtime_error("no tunnel"); }, 1,
            "[BundleRuntime] disconnect handler threw: no tunnel" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBundleCore caseCore;
        BundleRuntime caseRuntime { caseCore.access() };
        int calls = 0;
        caseRuntime.setKillSwitchDisconnectHook([&calls, hook = c.hook] {
            ++calls;
            return hook();
        });
        log.clear();
        caseRuntime.setDisconnectHookSuppressed(c.suppressBeforeEngage);
        caseCore.reply = engagedStatus("sw-1", 3);
        caseRuntime.refreshStatus();
        // A suppression ending right after the engage does not bring the hook back.
        caseRuntime.setDisconnectHookSuppressed(c.suppressBeforeRun);
        QCoreApplication::processEvents();
        caseRuntime.setDisconnectHookSuppressed(false);
        QCoreApplication::processEvents();

        EXPECT_TRUE(caseRuntime.isEngaged());
        EXPECT_EQ(calls, c.expectedCalls);
        EXPECT_EQ(log.startingWith(QStringLiteral("[BundleRuntime] disconnect handler")),
            c.expectedLog ? QStringList { QString::fromUtf8(c.expectedLog) } : QStringList {});
    }
}

TEST_F(BundleRuntimeTest, CoreUpdateRequiredReannouncesTheEngagedSwitchOnce)
{
    runtime.markCoreUpdateRequired();
    EXPECT_TRUE(events.isEmpty());
    EXPECT_FALSE(runtime.coreUpdateHint());

    FakeBundleCore engagedCore;
    engagedCore.reply = engagedStatus("sw-1", 3);
    BundleRuntime fresh { engagedCore.access() };
    BundleKillSwitchSource freshSource { fresh };
    QList<KillSwitchTransition> seen;
    QObject::connect(
        &freshSource, &KillSwitchSource::killSwitchEvent, &freshSource, [&seen](const KillSwitchTransition& e) { seen.append(e); });
    fresh.refreshStatus();
    EXPECT_FALSE(fresh.coreUpdateHint());
    // What a layer that starts listening now reads.
    ASSERT_TRUE(freshSource.current().engaged);
    ASSERT_TRUE(freshSource.current().policy);
    EXPECT_EQ(freshSource.current().policy->switchId, QStringLiteral("sw-1"));

    fresh.markCoreUpdateRequired();
    fresh.markCoreUpdateRequired();
    ASSERT_EQ(seen.size(), 2);
    EXPECT_TRUE(seen[1].engaged);
    ASSERT_TRUE(seen[1].policy);
    EXPECT_EQ(seen[1].policy->switchId, QStringLiteral("sw-1"));
    EXPECT_TRUE(fresh.coreUpdateHint());
    EXPECT_TRUE(freshSource.coreUpdateHint());

    fresh.releaseHeldKillSwitch();
    EXPECT_FALSE(fresh.coreUpdateRequired());
    EXPECT_FALSE(fresh.coreUpdateHint());
    EXPECT_EQ(seen.size(), 3);
    EXPECT_FALSE(freshSource.current().engaged);
    EXPECT_FALSE(freshSource.current().policy);
}

} // namespace
