/*
 * Runs the work that has to be done before the rest of start-up, as a chain of coroutines over
 * injectable steps. run() starts the data stages and the device class check side by side, waits
 * for both, then performs the follow-up step, settles the core host mode and wires the bundle
 * runtime. A stage marks its progress on the tracer, and a failure of its step is reported as a
 * start-up issue and printed, after which the next stage still runs. Only what escapes to run()
 * fails the shared future that start() returns.
 */
#include "app/startup/startup_prerequisites.h"
#include "app/telemetry/event_report_service.h"

#include "app/core/core_host.h"
#include "app/identity/key_operation_errors.h"
#include "app/log/secure_logger.h"
#include "app/platform/preferences_location.h"
#include "app/routing/routing_process_services.h"
#include "app/runtime/app_error.h"
#include "app/startup/startup_issue_report.h"
#include "app/startup/startup_tracer.h"
#include "app/storage/key_derivation_prefetch.h"
#include "app/storage/secure/secure_storage_adoption_deferred_error.h"
#include "app/storage/secure/secure_storage_locked_error.h"
#include "app/storage/secure/secure_storage_service.h"
#include "app/storage/secure/storage_diagnostics.h"
#include "app/storage/settings_service.h"
#include "app/system_net/system_route.h"

namespace {

// Storage that waits for the device identity, whose adoption is deferred, or whose waived
// identity is still pending settles later on its own; that is not a failed migration.
bool isDeferral(const std::exception_ptr& error)
{
    // Rethrowing is how the type behind an exception_ptr is found; the handlers then sort it by
    // class.
    try {
        std::rethrow_exception(error);
    } catch (const SecureStorageLockedError&) {
        return true;
    } catch (const SecureStorageAdoptionDeferredError&) {
        return true;
    } catch (const WaivedIdentityPendingError&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// Only console receives a default. storageSummary and afterDataStages are tested before use and
// may stay empty; the other steps are called as they are.
StartupPrerequisites::StartupPrerequisites(Steps steps, StartupTracer& tracer, Clock* clock)
    : m_steps(std::move(steps))
    , m_tracer(tracer)
    , m_clockOverride(clock)
{
    if (!m_steps.console)
        m_steps.console = [](const QString& line) { consolePrint(line); };
}

StartupPrerequisites& StartupPrerequisites::instance()
{
    // Allocated once and not deleted, so timers, future callbacks and suspended coroutines that
    // hold this pointer stay valid until the process ends.
    static StartupPrerequisites* prerequisites = [] {
        Steps steps;
        steps.preferencesName = PreferencesLocation::fileName();
        steps.prefsRecovery = [] { return PrefsRecovery::instance().run(); };
        steps.postUpdateCleanup = [] { return PostUpdateCleanup::instance().run(); };
        steps.settingsInit = [] { return SettingsService::instance().load(); };
        steps.secureStorageInit = [] {
            Future<void> init = SecureStorageService::instance().initializeKeyState();
            // Whatever the key state became, a key derived ahead is of no more use.
            init.onReady([] { KeyDerivationPrefetch::process().discard(); });
            return init;
        };
        steps.storageSummary = [] { return SecureStorageService::instance().core().diagnostics().summaryLine(); };
        steps.secureStorageReady = [] { return SecureStorageService::instance().ready(); };
        steps.staleProxySweep = [] { return toFuture(SystemRoute::instance().sweepStaleProxy()); };
        // Connects and the rule pages reach the routing rules through their process services.
        steps.afterDataStages = [] {
            RoutingProcessServices::ensureInstalled();
            // Telemetry: the flush timer, then a first replay of the operational outbox.
            EventReportService::instance().start();
        };
        steps.resolveCoreHostMode = [] { return CoreHost::instance().resolveMode(); };
        steps.bundles = BundleRuntimeHooks::production();
        steps.issueContext = startupIssueContext;
        return new StartupPrerequisites(std::move(steps), StartupTracer::instance());
    }();
    return *prerequisites;
}

Future<void> StartupPrerequisites::start()
{
    // Later callers share the first run, including its failure; nothing here starts the sequence
    // again.
    static Future<void> once = toFuture(instance().run());
    return once;
}

// The arguments are taken by value because the coroutine can outlive the caller's, as it does when
// watchMigration() spawns it. A failed or late report ends here as a console line, so awaiting
// this does not turn a reporting problem into a failure of the stage.
QCoro::Task<void> StartupPrerequisites::reportStartupIssue(QString code, QString message, std::exception_ptr error, QString stack)
{
    StartupIssueReport issue;
    issue.code = code;
    issue.message = message;
    issue.error = error;
    issue.stack = stack;
    try {
        // The leading :: picks the free function; without it the name would resolve to this
        // member.
        const Future<void> written = ::reportStartupIssue(m_tracer, std::move(issue), m_steps.issueContext, &clock());
        co_await written;
    } catch (...) {
        m_steps.console(QStringLiteral("[Main] Startup issue reporting failed: ") + describeException(std::current_exception()));
    }
}

QCoro::Task<void> StartupPrerequisites::runStage(QString name, std::function<Future<void>()> body)
{
    // The timer only tells that the stage is slow and does not stop it; the stage is awaited for
    // as long as it takes. The threshold in the text is written out, so it has to be kept in step
    // with kSlowStage by hand.
    TimerHandle slow = clock().singleShot(kSlowStage, [this, name] {
        const QString detail = QStringLiteral("stage=") + name + QStringLiteral(" threshold_ms=20000");
        m_tracer.mark(QStringLiteral("startup.prerequisite.slow"), detail);
        m_steps.console(QStringLiteral("[Main] Slow startup prerequisite: ") + detail);
    });
    // The failure is held back so that the timer is cancelled on both paths; otherwise a stage
    // that had already failed could still be announced as slow.
    std::exception_ptr failure;
    try {
        co_await body();
    } catch (...) {
        failure = std::current_exception();
    }
    slow.cancel();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> StartupPrerequisites::preferencesRecoveryStage()
{
    m_tracer.mark(QStringLiteral("prefs.recovery.start"));
    // C++ does not allow co_await inside a catch handler, so the exception is kept here and
    // reported after the try block. The other stages follow the same pattern.
    std::exception_ptr failure;
    try {
        const PrefsRecoveryResult result = co_await m_steps.prefsRecovery();
        // A recovery that worked is still reported, since the user's earlier settings are gone.
        // Other outcomes count as clean.
        if (result.outcome == PrefsRecoveryOutcome::recovered) {
            const QString path = result.quarantinedPath.value_or(QString());
            m_tracer.mark(QStringLiteral("prefs.recovery.recovered | quarantined=") + path);
            co_await reportStartupIssue(QStringLiteral("startup_prefs_corruption_recovered"),
                m_steps.preferencesName + QStringLiteral(" was corrupt; quarantined and reset. User loses prior settings. Quarantined to ")
                    + path);
            m_steps.console(QStringLiteral("[Main] ") + m_steps.preferencesName + QStringLiteral(" was corrupt; quarantined to ") + path
                + QStringLiteral(" and recovered with empty state"));
        } else {
            m_tracer.mark(QStringLiteral("prefs.recovery.clean"));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await reportStartupIssue(QStringLiteral("startup_prefs_recovery_failure"),
            m_steps.preferencesName + QStringLiteral(" corruption recovery failed"), failure);
        m_steps.console(QStringLiteral("[Main] Prefs recovery error: ") + describeException(failure));
    }
}

QCoro::Task<void> StartupPrerequisites::postUpdateCleanupStage()
{
    m_tracer.mark(QStringLiteral("post_update_cleanup.start"));
    std::exception_ptr failure;
    try {
        const PostUpdateCleanupResult result = co_await m_steps.postUpdateCleanup();
        // The status becomes part of the phase name: a status of "x" is marked as
        // post_update_cleanup.x.
        m_tracer.mark(QStringLiteral("post_update_cleanup.") + result.status, result.summary());
        // Errors listed in the result do not fail the stage. They are folded into one exception
        // for a single report: "a" and "b" give the text "a | b" and a message speaking of 2
        // error(s).
        if (!result.errors.isEmpty()) {
            const auto joined
                = std::make_exception_ptr(AppError(QStringLiteral("post_update_cleanup"), result.errors.join(QStringLiteral(" | "))));
            co_await reportStartupIssue(QStringLiteral("startup_post_update_cleanup_partial_failure"),
                QStringLiteral("Post-update cleanup completed with %1 error(s)").arg(result.errors.size()), joined);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await reportStartupIssue(
            QStringLiteral("startup_post_update_cleanup_failure"), QStringLiteral("Post-update cleanup failed"), failure);
        m_steps.console(QStringLiteral("[Main] Post-update cleanup error: ") + describeException(failure));
    }
}

// A settings failure is reported and printed but not passed on, so the secure storage stage still
// gets its turn.
QCoro::Task<void> StartupPrerequisites::settingsStage()
{
    m_tracer.mark(QStringLiteral("settings.init.start"));
    std::exception_ptr failure;
    try {
        co_await m_steps.settingsInit();
        m_tracer.mark(QStringLiteral("settings.init.ready"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await reportStartupIssue(
            QStringLiteral("startup_settings_init_failure"), QStringLiteral("SettingsService.init failed"), failure);
        m_steps.console(QStringLiteral("[Main] Settings init error: ") + describeException(failure));
    }
}

// Follows the storage's ready future without holding up the stage, so its marks may come well
// after the data stages are done.
void StartupPrerequisites::watchMigration()
{
    // The callback keeps its own copy of the future, because it reads the error from it after this
    // method has returned.
    const Future<void> ready = m_steps.secureStorageReady();
    ready.onReady([this, ready] {
        if (!ready.hasError()) {
            m_tracer.mark(QStringLiteral("secure_storage.migration.ready"));
            return;
        }
        m_tracer.mark(QStringLiteral("secure_storage.migration.failed"), describeException(ready.error()));
        // A deferral leaves the failed mark but no issue record. Other errors are reported through
        // spawn(), since this callback is no coroutine and cannot await the report.
        if (!isDeferral(ready.error()))
            spawn(reportStartupIssue(QStringLiteral("startup_secure_storage_migration_failure"),
                      QStringLiteral("SecureStorageService off-barrier migration failed"), ready.error()),
                QStringLiteral("secure storage migration issue"));
    });
}

QCoro::Task<void> StartupPrerequisites::secureStorageStage()
{
    m_tracer.mark(QStringLiteral("secure_storage.init.start"));
    std::exception_ptr failure;
    try {
        co_await m_steps.secureStorageInit();
        // The summary is read only after the key state has been initialized; without that step the
        // mark has an empty detail.
        m_tracer.mark(QStringLiteral("secure_storage.init.ready"), m_steps.storageSummary ? m_steps.storageSummary() : QString());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await reportStartupIssue(QStringLiteral("startup_secure_storage_init_failure"),
            QStringLiteral("SecureStorageService.initializeKeyState failed"), failure);
        m_steps.console(QStringLiteral("[Main] Secure storage init error: ") + describeException(failure));
    }
    // Reached after a failed initialization too, so the outcome of the ready future is marked in
    // either case.
    watchMigration();
}

// The sweep's result only chooses the mark: true for a restored route, false when there was
// nothing to restore.
QCoro::Task<void> StartupPrerequisites::systemRouteRestoreStage()
{
    m_tracer.mark(QStringLiteral("system_route.stale_sweep.start"));
    std::exception_ptr failure;
    try {
        const bool restored = co_await m_steps.staleProxySweep();
        m_tracer.mark(restored ? QStringLiteral("system_route.stale_sweep.restored") : QStringLiteral("system_route.stale_sweep.clean"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await reportStartupIssue(
            QStringLiteral("startup_system_route_stale_sweep_failure"), QStringLiteral("System route stale proxy sweep failed"), failure);
        m_steps.console(QStringLiteral("[Main] System route stale sweep error: ") + describeException(failure));
    }
}

// The stages run strictly one after another. Preferences recovery comes before the settings are
// loaded, as it may quarantine and reset the preferences file. The final mark means that the
// stages have ended, not that they succeeded.
QCoro::Task<void> StartupPrerequisites::dataStages()
{
    co_await runStage(QStringLiteral("preferences-recovery"), [this] { return toFuture(preferencesRecoveryStage()); });
    co_await runStage(QStringLiteral("post-update-cleanup"), [this] { return toFuture(postUpdateCleanupStage()); });
    co_await runStage(QStringLiteral("settings"), [this] { return toFuture(settingsStage()); });
    co_await runStage(QStringLiteral("secure-storage"), [this] { return toFuture(secureStorageStage()); });
    co_await runStage(QStringLiteral("system-route-restore"), [this] { return toFuture(systemRouteRestoreStage()); });
    m_tracer.mark(QStringLiteral("startup.prerequisites.data_ready"));
}

QCoro::Task<void> StartupPrerequisites::run()
{
    std::exception_ptr failure;
    try {
        // Both futures are created before either is awaited, so the device check does not wait for
        // the data stages.
        Future<void> data = toFuture(dataStages());
        Future<void> device = DeviceClass::detect();
        device.onReady([this, device] {
            if (!device.hasError())
                m_tracer.mark(QStringLiteral("device_class.standard"));
        });
        // Both finish before a failure of either is passed on.
        std::exception_ptr dataError;
        try {
            co_await data;
        } catch (...) {
            dataError = std::current_exception();
        }
        // When both fail, the device failure is the one passed on, because this await throws
        // before dataError is looked at.
        co_await device;
        if (dataError)
            std::rethrow_exception(dataError);
        // A throw from this step counts as a failure of the prerequisites: the host mode and the
        // bundle wiring are then skipped.
        if (m_steps.afterDataStages)
            m_steps.afterDataStages();

        std::exception_ptr hostError;
        try {
            co_await m_steps.resolveCoreHostMode();
            m_tracer.mark(QStringLiteral("core_host.mode.ready"));
        } catch (...) {
            hostError = std::current_exception();
        }
        // An unresolved host mode is only printed; the bundle wiring and the final ready mark
        // still follow.
        if (hostError)
            m_steps.console(QStringLiteral("[Main] core host mode resolution failed: ") + describeException(hostError));
        wireBundleRuntime();
        m_tracer.mark(QStringLiteral("startup.prerequisites.ready"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Marked and reported first, then rethrown, so those waiting on start() see the original
        // exception after the report has finished or given up.
        m_tracer.mark(QStringLiteral("startup.prerequisites.failed"), describeException(failure));
        co_await reportStartupIssue(
            QStringLiteral("startup_prerequisite_failure"), QStringLiteral("Ordered startup prerequisites failed"), failure);
        std::rethrow_exception(failure);
    }
}

// The hooks are installed before the first status refresh and the polling, so they are in place
// when these begin. Installation stands outside the try: a throw there fails the prerequisites,
// while one from the refresh or the poll start is only printed.
void StartupPrerequisites::wireBundleRuntime()
{
    const BundleRuntimeHooks& bundles = m_steps.bundles;
    const ConsoleLine console = m_steps.console;
    BundleHookLines lines;
    lines.keyUnavailable
        = [](const QString& error) { return QStringLiteral("[Main] session key unavailable; LKG install skipped: ") + error; };
    installBundleRuntimeHooks(bundles, m_tracer, console, lines);
    try {
        // A failing refresh also keeps the periodic poll from being started.
        bundles.refreshStatus();
        bundles.startPeriodicPoll();
        m_tracer.mark(QStringLiteral("bundle_runtime.connection_safety.ready"));
    } catch (...) {
        console(QStringLiteral("[Main] Failed to initialize bundle safety state: ") + describeException(std::current_exception()));
    }
}

Future<void> DeviceClass::detect()
{
    // There is nothing to detect here: the future is already complete, and callers share it.
    static Future<void> once = Future<void>::ready();
    return once;
}

bool DeviceClass::constrained()
{
    // Constant, and independent of whether detect() has been called.
    return false;
}
