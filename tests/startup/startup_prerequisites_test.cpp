#include "app/identity/key_operation_errors.h"
#include "app/runtime/app_error.h"
#include "app/startup/startup_prerequisites.h"
#include "app/startup/startup_tracer.h"
#include "app/storage/secure/secure_storage_adoption_deferred_error.h"
#include "app/storage/secure/secure_storage_locked_error.h"
#include "tests/support/drive.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <optional>

using namespace Qt::StringLiterals;

namespace {

std::exception_ptr failure(const QString& text)
{
    return std::make_exception_ptr(AppError(u"test"_s, text));
}

// Each stage can succeed, fail or hang; the tracer's marks, the issues and the order of the
// stage bodies are recorded.
class StartupPrerequisitesTest : public VirtualTimeTest {
protected:
    StartupPrerequisitesTest()
    {
        StartupTracer::Neighbours n;
        n.clock = &clock();
        n.recordCrash = [this](const CrashRecordRequest& r) {
            issues.push_back(r);
            if (hangRecords)
                return hungRecord.future();
            return Future<void>::ready();
        };
        n.breadcrumb = [](const QString&) {};
        n.log = [](const QString&) {};
        tracer = std::make_unique<StartupTracer>(std::move(n));
    }
    // What a test left waiting is ended while the prerequisites still exist, so no stage is
    // left suspended and nothing resumes into a destroyed object.
    ~StartupPrerequisitesTest() override
    {
        hungRecord.complete();
        for (Completer<void>& never : neverVoid)
            never.complete();
        for (const auto& release : held)
            release();
        migration.complete();
        prerequisites.reset();
    }

    template <typename T> Future<T> outcome(const QString& stage, std::optional<T> value, std::exception_ptr error = nullptr)
    {
        order << stage;
        if (hang == stage)
            return hangs<T>();
        if (error)
            return Future<T>::failed(error);
        return Future<T>::ready(*value);
    }
    template <typename T> Future<T> hangs()
    {
        Completer<T> never;
        held.push_back([never]() mutable { never.failWith(AppError(u"test"_s, u"released"_s)); });
        return never.future();
    }
    Future<void> voidOutcome(const QString& stage, std::exception_ptr error)
    {
        order << stage;
        if (hang == stage) {
            Completer<void> never;
            neverVoid.push_back(never);
            return never.future();
        }
        return error ? Future<void>::failed(error) : Future<void>::ready();
    }

    StartupPrerequisites& make()
    {
        StartupPrerequisites::Steps s;
        s.prefsRecovery = [this] { return outcome<PrefsRecoveryResult>(u"prefs"_s, prefs, prefsError); };
        s.postUpdateCleanup = [this] { return outcome<PostUpdateCleanupResult>(u"cleanup"_s, cleanup, cleanupError); };
        s.settingsInit = [this] { return voidOutcome(u"settings"_s, settingsError); };
        s.secureStorageInit = [this] { return voidOutcome(u"storage"_s, storageError); };
        s.storageSummary = [] { return u"mode=legacy"_s; };
        s.secureStorageReady = [this] { return migration.future(); };
        s.staleProxySweep = [this] { return outcome<bool>(u"sweep"_s, true, sweepError); };
        s.afterDataStages = [this] { order << u"after"_s; };
        s.resolveCoreHostMode = [this] { return voidOutcome(u"core_host"_s, hostError); };
        s.issueContext = [] { return Json { { "launch_id", "L" }, { "storage_mode", "legacy" } }; };
        s.bundles.setKillSwitchDisconnectHook = [this](std::function<Future<void>()> hook) {
            order << u"kill_switch_hook"_s;
            killSwitchHook = std::move(hook);
        };
        s.bundles.setSessionKeyHexProvider = [this](std::function<Future<std::optional<QString>>()> provider) {
            order << u"key_provider"_s;
            keyProvider = std::move(provider);
        };
        s.bundles.refreshStatus = [this] {
            order << u"refresh"_s;
            if (refreshError)
                std::rethrow_exception(refreshError);
        };
        s.bundles.startPeriodicPoll = [this] { order << u"poll"_s; };
        s.bundles.disconnectTunnel = [this] { return disconnectError ? Future<void>::failed(disconnectError) : Future<void>::ready(); };
        s.bundles.sessionKey = [this] { return keyError ? Future<QByteArray>::failed(keyError) : Future<QByteArray>::ready(key); };
        s.console = [this](const QString& line) { console << line; };
        return prerequisites.emplace(std::move(s), *tracer, &clock());
    }

    QStringList phases() const
    {
        QStringList out;
        for (const QString& line : tracer->lines())
            out << line.section(u" | "_s, 1, 1);
        return out;
    }
    QStringList codes() const
    {
        QStringList out;
        for (const auto& r : issues)
            out << r.crashType;
        return out;
    }

    std::unique_ptr<StartupTracer> tracer;
    std::optional<StartupPrerequisites> prerequisites;
    std::optional<PrefsRecoveryResult> prefs = PrefsRecoveryResult {};
    std::optional<PostUpdateCleanupResult> cleanup = PostUpdateCleanupResult { u"clean"_s, u"1.2.40+767"_s, u"1.2.40+767"_s, 0, {} };
    std::exception_ptr prefsError, cleanupError, settingsError, storageError, sweepError, hostError;
    std::exception_ptr refreshError, disconnectError, keyError;
    QByteArray key;
    std::function<Future<void>()> killSwitchHook;
    std::function<Future<std::optional<QString>>()> keyProvider;
    Completer<void> migration;
    QString hang;
    std::vector<std::function<void()>> held;
    std::vector<Completer<void>> neverVoid;
    QStringList order;
    QStringList console;
    std::vector<CrashRecordRequest> issues;
    bool hangRecords = false;
    Completer<void> hungRecord;
};

TEST_F(StartupPrerequisitesTest, TheStagesRunInTheirOrderAndMarkTheirPhases)
{
    StartupPrerequisites& p = make();
    drive(clock(), p.run());
    EXPECT_EQ(order,
        (QStringList { u"prefs"_s, u"cleanup"_s, u"settings"_s, u"storage"_s, u"sweep"_s, u"after"_s, u"core_host"_s, u"kill_switch_hook"_s,
            u"key_provider"_s, u"refresh"_s, u"poll"_s }));
    EXPECT_EQ(phases(),
        (QStringList { u"prefs.recovery.start"_s, u"prefs.recovery.clean"_s, u"post_update_cleanup.start"_s, u"post_update_cleanup.clean"_s,
            u"settings.init.start"_s, u"settings.init.ready"_s, u"secure_storage.init.start"_s, u"secure_storage.init.ready"_s,
            u"system_route.stale_sweep.start"_s, u"system_route.stale_sweep.restored"_s, u"startup.prerequisites.data_ready"_s,
            u"device_class.standard"_s, u"core_host.mode.ready"_s, u"bundle_runtime.kill_switch_hook.ready"_s,
            u"bundle_runtime.session_key_provider.ready"_s, u"bundle_runtime.connection_safety.ready"_s,
            u"startup.prerequisites.ready"_s }));
    EXPECT_TRUE(issues.empty());
    // The migration settles later, after the prerequisites.
    migration.complete();
    EXPECT_EQ(phases().last(), u"secure_storage.migration.ready"_s);
}

struct StageFailure {
    const char* stage;
    const char* code;
    const char* message;
};

class StageFailureTable : public StartupPrerequisitesTest, public ::testing::WithParamInterface<StageFailure> { };

TEST_P(StageFailureTable, AFailingStageIsReportedAndTheNextStageStillRuns)
{
    const QString stage = QString::fromUtf8(GetParam().stage);
    const auto error = failure(u"broken "_s + stage);
    if (stage == u"prefs"_s)
        prefsError = error;
    if (stage == u"cleanup"_s)
        cleanupError = error;
    if (stage == u"settings"_s)
        settingsError = error;
    if (stage == u"storage"_s)
        storageError = error;
    if (stage == u"sweep"_s)
        sweepError = error;
    StartupPrerequisites& p = make();
    const Future<void> done = toFuture(p.run());
    ASSERT_TRUE(driveUntilReady(clock(), done));
    EXPECT_FALSE(done.hasError());
    EXPECT_EQ(order,
        (QStringList { u"prefs"_s, u"cleanup"_s, u"settings"_s, u"storage"_s, u"sweep"_s, u"after"_s, u"core_host"_s, u"kill_switch_hook"_s,
            u"key_provider"_s, u"refresh"_s, u"poll"_s }));
    ASSERT_EQ(codes(), QStringList { QString::fromUtf8(GetParam().code) });
    EXPECT_EQ(issues[0].message, QString::fromUtf8(GetParam().message) + u" | error=test: broken "_s + stage);
    EXPECT_EQ(issues[0].extra["launch_id"], "L");
    EXPECT_EQ(issues[0].extra["storage_mode"], "legacy");
    EXPECT_EQ(phases().last(), u"startup.prerequisites.ready"_s);
}

INSTANTIATE_TEST_SUITE_P(Stages, StageFailureTable,
    ::testing::Values(StageFailure { "prefs", "startup_prefs_recovery_failure", "preferences.json corruption recovery failed" },
        StageFailure { "cleanup", "startup_post_update_cleanup_failure", "Post-update cleanup failed" },
        StageFailure { "settings", "startup_settings_init_failure", "SettingsService.init failed" },
        StageFailure { "storage", "startup_secure_storage_init_failure", "SecureStorageService.initializeKeyState failed" },
        StageFailure { "sweep", "startup_system_route_stale_sweep_failure", "System route stale proxy sweep failed" }),
    [](const auto& info) { return std::string(info.param.stage); });

TEST_F(StartupPrerequisitesTest, AStuckStageIsMarkedSlowOnceAt20SecondsAndHoldsTheNext)
{
    hang = u"settings"_s;
    StartupPrerequisites& p = make();
    const Future<void> done = toFuture(p.run());
    advance(std::chrono::milliseconds(19999));
    EXPECT_FALSE(phases().contains(u"startup.prerequisite.slow"_s));
    advance(std::chrono::milliseconds(1));
    ASSERT_EQ(tracer->lines().filter(u"startup.prerequisite.slow"_s).size(), 1);
    EXPECT_TRUE(tracer->lines().last().endsWith(u"20000 ms | startup.prerequisite.slow | stage=settings threshold_ms=20000"_s));
    EXPECT_TRUE(console.contains(u"[Main] Slow startup prerequisite: stage=settings threshold_ms=20000"_s));
    advance(std::chrono::minutes(10));
    EXPECT_EQ(tracer->lines().filter(u"startup.prerequisite.slow"_s).size(), 1);
    EXPECT_FALSE(order.contains(u"storage"_s));
    EXPECT_FALSE(done.isReady());
}

TEST_F(StartupPrerequisitesTest, ARecoveredPreferencesFileIsReportedWithItsQuarantinePath)
{
    prefs = PrefsRecoveryResult { PrefsRecoveryOutcome::recovered, u"/data/preferences.json.corrupt-X"_s };
    StartupPrerequisites& p = make();
    drive(clock(), p.run());
    EXPECT_TRUE(phases().contains(u"prefs.recovery.recovered"_s));
    EXPECT_TRUE(tracer->lines().filter(u"prefs.recovery.recovered | quarantined=/data/preferences.json.corrupt-X"_s).size() == 1);
    ASSERT_EQ(codes(), QStringList { u"startup_prefs_corruption_recovered"_s });
    EXPECT_EQ(issues[0].message,
        u"preferences.json was corrupt; quarantined and reset. User loses prior settings. Quarantined to /data/preferences.json.corrupt-X"_s);
    EXPECT_TRUE(order.contains(u"settings"_s));
}

TEST_F(StartupPrerequisitesTest, CleanupItemErrorsBecomeOnePartialFailureIssue)
{
    cleanup = PostUpdateCleanupResult { u"swept_with_errors"_s, u"c"_s, u"p"_s, 3,
        { u"routing rules cache: denied"_s, u"memory cache: gone"_s } };
    StartupPrerequisites& p = make();
    drive(clock(), p.run());
    ASSERT_EQ(codes(), QStringList { u"startup_post_update_cleanup_partial_failure"_s });
    EXPECT_EQ(issues[0].message,
        u"Post-update cleanup completed with 2 error(s) | error=post_update_cleanup: routing rules cache: denied | memory cache: gone"_s);
    EXPECT_TRUE(tracer->lines().filter(u"post_update_cleanup.swept_with_errors | current=c previous=p removed=3 errors=2"_s).size() == 1);
}

TEST_F(StartupPrerequisitesTest, AMigrationThatSettlesLaterIsMarkedButNotReported)
{
    const std::exception_ptr deferrals[] = { std::make_exception_ptr(SecureStorageLockedError(u"udid_absent"_s)),
        std::make_exception_ptr(SecureStorageAdoptionDeferredError()), std::make_exception_ptr(WaivedIdentityPendingError()) };
    for (const std::exception_ptr& deferral : deferrals) {
        migration = Completer<void>();
        StartupPrerequisites& p = make();
        drive(clock(), p.run());
        migration.fail(deferral);
        EXPECT_EQ(phases().last(), u"secure_storage.migration.failed"_s);
        advance(std::chrono::milliseconds(10));
        EXPECT_TRUE(issues.empty()) << describeException(deferral).toStdString();
    }
}

TEST_F(StartupPrerequisitesTest, AFailedMigrationIsReportedInTheBackground)
{
    StartupPrerequisites& p = make();
    drive(clock(), p.run());
    migration.fail(failure(u"reseal failed"_s));
    advance(std::chrono::milliseconds(10));
    ASSERT_EQ(codes(), QStringList { u"startup_secure_storage_migration_failure"_s });
    EXPECT_EQ(issues[0].message, u"SecureStorageService off-barrier migration failed | error=test: reseal failed"_s);
}

TEST_F(StartupPrerequisitesTest, AStuckCrashRecordHoldsAStageForTwoSecondsAtMost)
{
    hangRecords = true;
    settingsError = failure(u"x"_s);
    StartupPrerequisites& p = make();
    const Future<void> done = toFuture(p.run());
    advance(std::chrono::milliseconds(1999));
    EXPECT_FALSE(order.contains(u"storage"_s));
    advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(order.contains(u"storage"_s));
    EXPECT_TRUE(console.contains(u"[Main] Startup issue reporting failed: timeout: operation timed out"_s));
    ASSERT_TRUE(driveUntilReady(clock(), done));
}

TEST_F(StartupPrerequisitesTest, AFailingCoreHostModeIsOnlyAConsoleLine)
{
    hostError = failure(u"no host"_s);
    StartupPrerequisites& p = make();
    drive(clock(), p.run());
    EXPECT_TRUE(console.contains(u"[Main] core host mode resolution failed: test: no host"_s));
    EXPECT_FALSE(phases().contains(u"core_host.mode.ready"_s));
    EXPECT_EQ(phases().last(), u"startup.prerequisites.ready"_s);
    EXPECT_TRUE(issues.empty());
}

TEST_F(StartupPrerequisitesTest, TheKillSwitchHookDisconnectsAndTheKeyProviderGivesLowerCaseHex)
{
    key = QByteArray::fromHex("00ab10ff");
    StartupPrerequisites& p = make();
    drive(clock(), p.run());
    ASSERT_TRUE(killSwitchHook && keyProvider);
    const Future<std::optional<QString>> hex = keyProvider();
    ASSERT_TRUE(driveUntilReady(clock(), hex));
    EXPECT_EQ(hex.result(), std::optional<QString>(u"00ab10ff"_s));

    disconnectError = failure(u"tunnel stuck"_s);
    const Future<void> dropped = killSwitchHook();
    ASSERT_TRUE(driveUntilReady(clock(), dropped));
    EXPECT_FALSE(dropped.hasError());
    EXPECT_TRUE(console.contains(u"[Main] kill-switch disconnect callback error: test: tunnel stuck"_s));

    keyError = failure(u"locked"_s);
    const Future<std::optional<QString>> none = keyProvider();
    ASSERT_TRUE(driveUntilReady(clock(), none));
    EXPECT_FALSE(none.hasError());
    EXPECT_EQ(none.result(), std::nullopt);
    EXPECT_TRUE(console.contains(u"[Main] session key unavailable; LKG install skipped: test: locked"_s));
}

TEST_F(StartupPrerequisitesTest, AFailingBundleStatusIsOnlyAConsoleLine)
{
    refreshError = failure(u"no status"_s);
    StartupPrerequisites& p = make();
    drive(clock(), p.run());
    EXPECT_TRUE(console.contains(u"[Main] Failed to initialize bundle safety state: test: no status"_s));
    EXPECT_FALSE(phases().contains(u"bundle_runtime.connection_safety.ready"_s));
    EXPECT_TRUE(phases().contains(u"bundle_runtime.session_key_provider.ready"_s));
    EXPECT_EQ(phases().last(), u"startup.prerequisites.ready"_s);
    EXPECT_TRUE(issues.empty());
}

} // namespace
