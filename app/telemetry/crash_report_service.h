#pragma once

// Crash records: JSON files in "crash_logs" of the application support directory that wait
// there until the service accepts them ("client.crash.report"). Records are deduplicated
// within 60 s, redacted and cut, and at most 10 are kept. The core's native dumps live sealed
// in "zyn_crash" and are uploaded in the same form; files older than 7 days are removed
// whether they were uploaded or not.
//
// Threads: main thread only. Uploads of one call run one file after another; two calls may
// overlap, and a file one of them deleted is only a logged failure for the other.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"
#include "app/telemetry/crash_dump_enc.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class CrashReportService {
public:
    static constexpr int kMaxReports = 10;
    static constexpr qint64 kDedupWindowMs = 60'000;
    static constexpr int kDedupKeyLimit = 64;
    static constexpr int kDedupMessageChars = 80;
    static constexpr int kStackLimit = 4096;
    static constexpr int kMessageLimit = 2048;
    static constexpr Duration kTunnelCheckLimit = std::chrono::milliseconds(500);
    static constexpr qint64 kDumpSettleSeconds = 5;
    static constexpr qint64 kRetentionSeconds = 7 * 24 * 3600;
    // A record this service writes stays far below this; a bigger file is not read.
    static constexpr qint64 kRecordReadLimit = 1024 * 1024;

    struct Dependencies {
        Clock* clock = nullptr; // nullptr: the process clock
        // The application support directory; "crash_logs" and "zyn_crash" are made below it.
        std::function<QString()> supportDirectory;
        // Whether the tunnel is connected; asked for at most 500 ms.
        std::function<Future<bool>()> tunnelConnected;
        std::function<QString()> breadcrumbs;
        // {"secure_storage_state", "launch_id"} while the storage diagnostics have something to say, else empty.
        std::function<Json()> storageState;
        std::function<QString()> deviceId; // "" when none is known
        std::function<QString()> osVersion;
        // Sends an upload map as "client.crash.report"; answers the service's reply.
        std::function<QCoro::Task<Json>(Json uploadMap)> send;
        CrashDumpEnc* dumps = nullptr; // nullptr: CrashDumpEnc::instance()
    };

    explicit CrashReportService(Dependencies deps);
    static CrashReportService& instance();

    // The core service's context ({"protocol", "route_mode", "tunnel_mode", "tunnel_running"});
    // merged into every record's extra data for keys it does not have yet.
    void setContextProvider(std::function<Json()> provider) { m_contextProvider = std::move(provider); }

    // True when recorded or a repeat within the window; false when writing failed. Never throws.
    QCoro::Task<bool> recordCrash(QString crashType, std::optional<QString> message, QString stack,
        std::optional<QString> breadcrumbs = std::nullopt, Json extra = Json::object());

    // Uploads every record file and deletes those the service accepted. Never throws.
    QCoro::Task<void> uploadPending();
    // True when the service acknowledged exactly this one report.
    QCoro::Task<bool> uploadReport(Json record);
    // Seals the settled plaintext dumps, uploads the sealed ones and deletes what was accepted
    // or can never open. Never throws.
    QCoro::Task<void> processNativeDumps();
    // Deletes record files and dumps last modified more than 7 days ago. Never throws.
    QCoro::Task<void> cleanupOld();

    QString crashLogDir();
    Future<QString> nativeCrashDir();
    // The record files (names ending ".json"), sorted by path.
    QStringList listReports();

    // The members a record is sent with.
    static Json uploadMap(
        const Json& record, const QString& deviceId, const QString& platform, const QString& osVersion, qint64 nowSeconds);

    static bool isReportName(const QString& name);
    static bool isNativeDumpName(const QString& name);

private:
    Clock& clock() const;
    bool isRepeat(const QString& key, qint64 nowMs);
    QCoro::Task<std::optional<bool>> tunnelState();
    Json buildExtra(const Json& callerExtra) const;
    // The build's identity, the platform, the OS version and the device, in record order.
    void addBuildAndDevice(Json& record) const;
    Json nativeDumpRecord(const QString& path, const QString& text) const;
    QCoro::Task<void> uploadDump(QString path);
    void cleanupDirectory(const QString& dir, bool reports, qint64 cutoffSeconds);

    Dependencies m_deps;
    std::function<Json()> m_contextProvider;
    int m_counter = 0;
    QHash<QString, qint64> m_recent;
    std::optional<QString> m_reportDir;
    std::optional<QString> m_nativeDir;
};
