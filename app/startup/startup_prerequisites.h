#pragma once

// Brings the local data into a usable state before anything depends on it, strictly one
// stage after the other: preferences recovery, post-update cleanup, settings, secure
// storage, system-proxy restore; then the telemetry service, the core host mode and the bundle
// runtime's hooks. Every stage tolerates failure: a
// failing stage becomes a coded start-up issue (a crash record carrying the timeline) and
// the next one runs. A stage still running after 20 s is marked slow once and keeps running.
//
// Threads: main thread. The secure-storage stage leaves the storage's migration running in
// the background; its continuation may mark after "startup.prerequisites.ready".

#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"
#include "app/startup/bundle_runtime_wiring.h"
#include "app/startup/post_update_cleanup.h"
#include "app/storage/prefs_recovery.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <exception>
#include <functional>

class StartupTracer;

class StartupPrerequisites {
public:
    static constexpr Duration kSlowStage = std::chrono::seconds(20);

    struct Steps {
        QString preferencesName = QStringLiteral("preferences.json");
        std::function<Future<PrefsRecoveryResult>()> prefsRecovery;
        std::function<Future<PostUpdateCleanupResult>()> postUpdateCleanup;
        std::function<Future<void>()> settingsInit;
        std::function<Future<void>()> secureStorageInit;
        std::function<QString()> storageSummary;
        // The storage's readiness including its migration; the stage only attaches to it.
        std::function<Future<void>()> secureStorageReady;
        std::function<Future<bool>()> staleProxySweep;
        // Work that needs the data stages behind it (the routing services); may be empty.
        std::function<void()> afterDataStages;
        std::function<Future<void>()> resolveCoreHostMode;
        BundleRuntimeHooks bundles;
        // {"launch_id", "storage_mode"}; may throw, then the extra map is empty.
        std::function<Json()> issueContext;
        std::function<void(const QString& line)> console;
    };

    StartupPrerequisites(Steps steps, StartupTracer& tracer, Clock* clock = nullptr);

    // The process's prerequisites over the real services.
    static StartupPrerequisites& instance();
    // Starts them once (the entry does); later calls share the same future.
    static Future<void> start();

    // Runs the prerequisites; the future fails only when an error escapes the stages.
    QCoro::Task<void> run();

    // Never fails; waits at most 2 s for the record.
    QCoro::Task<void> reportStartupIssue(QString code, QString message, std::exception_ptr error = nullptr, QString stack = {});

    // Runs one data stage with the slow-stage report; a failure of the body is passed on.
    QCoro::Task<void> runStage(QString name, std::function<Future<void>()> body);

private:
    QCoro::Task<void> dataStages();
    QCoro::Task<void> preferencesRecoveryStage();
    QCoro::Task<void> postUpdateCleanupStage();
    QCoro::Task<void> settingsStage();
    QCoro::Task<void> secureStorageStage();
    QCoro::Task<void> systemRouteRestoreStage();
    void watchMigration();
    void wireBundleRuntime();

    Steps m_steps;
    StartupTracer& m_tracer;
    // None: the process clock at each use (tests swap it).
    Clock* m_clockOverride;
    Clock& clock() const { return m_clockOverride ? *m_clockOverride : Clock::instance(); }
};

// Every device is of the standard class; detection is memoised for the process.
class DeviceClass {
public:
    static Future<void> detect();
    static bool constrained();
};
