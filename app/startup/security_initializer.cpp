#include "app/startup/security_initializer.h"
#include "app/storage/settings_service.h"
#include "app/telemetry/crash_report_service.h"

#include "app/api/airport_service.h"
#include "app/api/client_bootstrap_errors.h"
#include "app/api/secure_storage_access.h"
#include "app/identity/device_manager.h"
#include "app/identity/key_manager.h"
#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"
#include "app/startup/startup_error_guard.h"
#include "app/startup/startup_tracer.h"
#include "app/startup/temp_file_cleaner.h"
#include "app/storage/secure/secure_storage_service.h"
#include "app/storage/secure/storage_diagnostics.h"
#include "app/transport/encrypted_http.h"
#include "app/transport/secure_socket_context_provider.h"

QString errorDetail(const std::exception_ptr& error)
{
    const QString text = describeException(error);
    return text.size() <= 120 ? text : text.left(120) + QStringLiteral("...");
}

SecurityInitializer::SecurityInitializer(Steps steps, StartupTracer& tracer, Clock* clock)
    : m_steps(std::move(steps))
    , m_tracer(tracer)
    , m_clockOverride(clock)
{
    if (!m_steps.console)
        m_steps.console = [](const QString& line) { consolePrint(line); };
}

namespace {

QCoro::Task<SecurityInitializer::BootstrapOutcome> productionBootstrap()
{
    // The bootstrap's request is the first TLS use: the system roots are parsed now, on a
    // worker, not during the start nor on the main thread just after the window showed.
    try {
        co_await SecureSocketContextProvider::instance().prepare();
    } catch (...) {
        // configuration() builds it on first use instead
    }
    const ClientBootstrapResult result = co_await AirportService::instance().ensureLoaded();
    SecurityInitializer::BootstrapOutcome outcome;
    outcome.ok = result.ok;
    if (result.failure) {
        outcome.kindName = clientBootstrapFailureName(*result.failure);
        outcome.network = *result.failure == ClientBootstrapFailure::networkError;
    }
    co_return outcome;
}

QCoro::Task<void> productionDevice()
{
    co_await DeviceManager::instance().initialize([] { return KeyManager::instance().accountOwner(); });
}

QCoro::Task<void> productionReselect()
{
    co_await AirportService::instance().reselectProviderApi(DeviceManager::instance().knownDeviceId().value_or(QString()));
}

} // namespace

SecurityInitializer& SecurityInitializer::instance()
{
    static SecurityInitializer* initializer = [] {
        Steps steps;
        steps.secureStorageReady = [] { return toFuture(SecureStorageAccess::production().ready()); };
        steps.storageSummary = [] { return SecureStorageService::instance().core().diagnostics().summaryLine(); };
        steps.bootstrap = [] { return toFuture(productionBootstrap()); };
        steps.lastBootstrapFailure = [] {
            const auto kind = AirportService::instance().lastFailureKind();
            return kind ? clientBootstrapErrorKindName(*kind) : QStringLiteral("-");
        };
        steps.servedFromCache = [] { return AirportService::instance().servedFromCache(); };
        steps.initializeDevice = [] { return toFuture(productionDevice()); };
        steps.reselectProviderApi = [] { return toFuture(productionReselect()); };
        steps.initializeEncryptedHttp = [] { return EncryptedHttp::instance().initialize(true); };
        steps.deferred.cleanupTempFiles = [] { return TempFileCleaner::instance().cleanupStale(); };
        steps.deferred.crashReportsAllowed
            = [] { return StartupErrorGuard::crashReportsAllowedIn(SettingsService::instance().store().get()); };
        // Pending crash records and native dumps: uploaded and cleaned.
        steps.deferred.uploadCrashReports = [] { return toFuture(CrashReportService::instance().uploadPending()); };
        steps.deferred.processNativeDumps = [] { return toFuture(CrashReportService::instance().processNativeDumps()); };
        steps.deferred.cleanupCrashReports = [] { return toFuture(CrashReportService::instance().cleanupOld()); };
        return new SecurityInitializer(std::move(steps), StartupTracer::instance());
    }();
    return *initializer;
}

Future<SecurityInitResult> SecurityInitializer::start()
{
    if (m_running)
        return *m_running;
    Future<SecurityInitResult> run = toFuture(this->run());
    m_last = run;
    if (run.isReady())
        return run;
    m_running = run;
    run.onReady([this, run] {
        if (m_running && m_running->sameAs(run))
            m_running.reset();
    });
    return run;
}

QCoro::Task<SecurityInitResult> SecurityInitializer::run()
{
    ++m_runs;
    std::exception_ptr failure;
    try {
        co_return co_await initialize();
    } catch (...) {
        failure = std::current_exception();
    }
    const QString text = describeException(failure);
    m_steps.console(QStringLiteral("[Security] Initialization failed: ") + text);
    m_tracer.mark(QStringLiteral("security.initialize.error"), text);
    co_return SecurityInitResult::failure(QStringLiteral("Security initialization failed: ") + text);
}

QCoro::Task<SecurityInitResult> SecurityInitializer::initialize()
{
    const Duration started = clock().monotonicNow();
    auto elapsed = [this, started] { return QString::number((clock().monotonicNow() - started).count()); };

    co_await m_steps.secureStorageReady();
    m_tracer.mark(QStringLiteral("security.secure_storage.ready"), m_steps.storageSummary ? m_steps.storageSummary() : QString());

    m_tracer.mark(QStringLiteral("security.v3_bootstrap.start"),
        QStringLiteral("mode=") + (m_steps.transportMode.isEmpty() ? QStringLiteral("invalid") : m_steps.transportMode));
    const BootstrapOutcome bootstrap = co_await m_steps.bootstrap();
    if (!bootstrap.ok) {
        const QString kind = bootstrap.kindName.value_or(QStringLiteral("unknown"));
        const QString lastFailure = m_steps.lastBootstrapFailure ? m_steps.lastBootstrapFailure() : QStringLiteral("-");
        m_tracer.mark(QStringLiteral("security.v3_bootstrap.error"),
            QStringLiteral("elapsed_ms=") + elapsed() + QStringLiteral(" result=") + kind + QStringLiteral(" failure=") + lastFailure);
        co_return SecurityInitResult::failure(QStringLiteral("V3 bootstrap failed: ") + kind, bootstrap.network);
    }
    m_tracer.mark(QStringLiteral("security.v3_bootstrap.ready"), QStringLiteral("elapsed_ms=") + elapsed());

    co_await m_steps.initializeDevice();
    co_await m_steps.reselectProviderApi();

    if (m_steps.servedFromCache && m_steps.servedFromCache()) {
        // The service did not answer: the key comes in the background, the start goes on.
        spawn(initEncryptedHttpTimed(), QStringLiteral("deferred key lifecycle"));
        m_tracer.mark(QStringLiteral("security.v3_key_lifecycle.deferred"));
    } else {
        co_await m_steps.initializeEncryptedHttp();
        m_tracer.mark(QStringLiteral("security.v3_key_lifecycle.ready"));
    }
    scheduleDeferredTasks();
    co_return SecurityInitResult::ok();
}

QCoro::Task<void> SecurityInitializer::initEncryptedHttpTimed()
{
    const Duration started = clock().monotonicNow();
    auto elapsed = [this, started] { return QString::number((clock().monotonicNow() - started).count()); };
    m_tracer.mark(QStringLiteral("security.encrypted_http.start"));
    Future<void> init = m_steps.initializeEncryptedHttp();
    std::exception_ptr failure;
    try {
        co_await withTimeout(init, kKeyLifecycleLimit, clock());
    } catch (const TimeoutError&) {
        m_tracer.mark(QStringLiteral("security.encrypted_http.timeout"), QStringLiteral("elapsed_ms=") + elapsed());
        m_steps.console(
            QStringLiteral("[Security] EncryptedHttpClient init timeout — letting startup continue, lazy-init on first request"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        m_tracer.mark(QStringLiteral("security.encrypted_http.ready"), QStringLiteral("elapsed_ms=") + elapsed());
        co_return;
    }
    m_tracer.mark(QStringLiteral("security.encrypted_http.error"),
        QStringLiteral("elapsed_ms=") + elapsed() + QStringLiteral(" error=") + errorDetail(failure));
    m_steps.console(QStringLiteral("[Security] Deferred V3 key initialization failed: ") + describeException(failure));
}

void SecurityInitializer::scheduleDeferredTasks()
{
    clock().singleShot(kDeferredTasksDelay, [this] { spawn(deferredTasks(), QStringLiteral("security deferred tasks")); });
}

void SecurityInitializer::startDeferredTask(const std::function<Future<void>()>& task, QString failureLine)
{
    try {
        const Future<void> running = task();
        running.onReady([this, running, failureLine] {
            if (running.hasError())
                m_steps.console(failureLine + describeException(running.error()));
        });
    } catch (...) {
        m_steps.console(failureLine + describeException(std::current_exception()));
    }
}

QCoro::Task<void> SecurityInitializer::deferredTasks()
{
    const Steps::Deferred& deferred = m_steps.deferred;
    try {
        co_await deferred.cleanupTempFiles();
    } catch (...) {
        m_steps.console(QStringLiteral("[Security] Temp file cleanup failed: ") + describeException(std::current_exception()));
    }
    bool crashReports = true; // the setting's default, also when it cannot be read
    try {
        crashReports = deferred.crashReportsAllowed();
    } catch (...) {
    }
    if (crashReports) {
        startDeferredTask(deferred.uploadCrashReports, QStringLiteral("[Security] Crash report upload failed: "));
        startDeferredTask(deferred.processNativeDumps, QStringLiteral("[Security] Kiln crash dump upload failed: "));
        startDeferredTask(deferred.cleanupCrashReports, QStringLiteral("[Security] Crash report cleanup failed: "));
    }
    m_steps.console(QStringLiteral("[Security] Background tasks completed"));
}
