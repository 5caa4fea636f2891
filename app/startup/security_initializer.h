#pragma once

// Brings up what the signed-in part of the client needs before a session may be restored:
// secure storage ready, the tenant configuration through the generation-3 bootstrap, the
// device manager, the provider API reselection and the encrypted client's key lifecycle.
// It answers a result instead of throwing; 3 s after a successful run it starts the
// low-priority housekeeping (stale temporary files, pending crash records).
//
// Threads: main thread. Concurrent starts share one run; a start after it completed begins
// a new one. The deferred key lifecycle and the deferred tasks run after start() answered.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <optional>

class StartupTracer;

struct SecurityInitResult {
    bool success = false;
    std::optional<QString> message; // only on failure
    // The bootstrap found no service (a network-class failure); the issue screen says so.
    bool networkFailure = false;

    static SecurityInitResult ok() { return { true, std::nullopt, false }; }
    static SecurityInitResult failure(const QString& message, bool network = false) { return { false, message, network }; }
};

// The error's text form, cut to 120 characters followed by "..." when longer.
QString errorDetail(const std::exception_ptr& error);

class SecurityInitializer {
public:
    static constexpr Duration kKeyLifecycleLimit = std::chrono::seconds(8);
    static constexpr Duration kDeferredTasksDelay = std::chrono::seconds(3);

    struct BootstrapOutcome {
        bool ok = false;
        std::optional<QString> kindName; // the failure's kind, when known
        bool network = false; // the kind is a failure to reach the service
    };

    struct Steps {
        std::function<Future<void>()> secureStorageReady;
        std::function<QString()> storageSummary;
        QString transportMode = QStringLiteral("v3-required");
        std::function<Future<BootstrapOutcome>()> bootstrap;
        std::function<QString()> lastBootstrapFailure; // "-" when none
        std::function<bool()> servedFromCache;
        std::function<Future<void>()> initializeDevice;
        std::function<Future<void>()> reselectProviderApi;
        std::function<Future<void>()> initializeEncryptedHttp; // with the fast key fetch
        // The deferred tasks, 3 s after a successful run; nothing waits for them.
        struct Deferred {
            std::function<Future<int>()> cleanupTempFiles;
            std::function<bool()> crashReportsAllowed; // read anew at each run
            std::function<Future<void>()> uploadCrashReports;
            std::function<Future<void>()> processNativeDumps;
            std::function<Future<void>()> cleanupCrashReports;
        } deferred;
        std::function<void(const QString& line)> console;
    };

    SecurityInitializer(Steps steps, StartupTracer& tracer, Clock* clock = nullptr);
    static SecurityInitializer& instance();

    // Joins the run in progress, else starts one.
    Future<SecurityInitResult> start();
    // The current run, or none.
    std::optional<Future<SecurityInitResult>> running() const { return m_running; }
    // The last run that finished, while none runs; none before the first.
    std::optional<Future<SecurityInitResult>> lastRun() const { return m_running ? std::nullopt : m_last; }
    // Drops the finished run, so that the next start-up runs the initialisation again.
    void forgetLastRun() { m_last.reset(); }

    void scheduleDeferredTasks();
    int runs() const { return m_runs; }

private:
    QCoro::Task<SecurityInitResult> run();
    QCoro::Task<SecurityInitResult> initialize();
    QCoro::Task<void> initEncryptedHttpTimed();
    QCoro::Task<void> deferredTasks();
    void startDeferredTask(const std::function<Future<void>()>& task, QString failureLine);

    Steps m_steps;
    StartupTracer& m_tracer;
    // None: the process clock at each use (tests swap it).
    Clock* m_clockOverride;
    Clock& clock() const { return m_clockOverride ? *m_clockOverride : Clock::instance(); }
    std::optional<Future<SecurityInitResult>> m_running;
    std::optional<Future<SecurityInitResult>> m_last;
    int m_runs = 0;
};
