#include "app/telemetry/crash_report_service.h"

#include "app/api/api_errors.h"
#include "app/api/client_observations.h"
#include "app/api/tarn_v2_api.h"
#include "app/core/kiln_core_service.h"
#include "app/identity/device_manager.h"
#include "app/log/breadcrumbs.h"
#include "app/log/secure_logger.h"
#include "app/platform/host_facts.h"
#include "app/platform/platform_services.h"
#include "app/runtime/json_readers.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"
#include "app/storage/secure/secure_storage_service.h"
#include "app/storage/secure/storage_diagnostics.h"
#include "app/telemetry/build_identity.h"
#include "app/telemetry/crash_report_redaction.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>

namespace {

QString crashReportServiceTag()
{
    return QStringLiteral("[CrashReport] ");
}

QString crashReportServiceTextOf(const Json& record, const char* key)
{
    const std::optional<std::string> text = jsonString(jsonEntry(record, key));
    return text ? toQString(*text) : QString();
}

QString fileStem(const QString& path, const QString& suffix)
{
    const QString name = QFileInfo(path).fileName();
    return name.endsWith(suffix) ? name.left(name.size() - suffix.size()) : name;
}

QString ensureDirectory(const QString& parent, const QString& name)
{
    const QString dir = QDir(parent).filePath(name);
    QDir().mkpath(dir);
    return dir;
}

} // namespace

CrashReportService::CrashReportService(Dependencies deps)
    : m_deps(std::move(deps))
{
}

CrashReportService& CrashReportService::instance()
{
    static CrashReportService* service = new CrashReportService([] {
        Dependencies deps;
        deps.supportDirectory = [] { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation); };
        deps.tunnelConnected = [] { return Future<bool>::ready(KilnCoreService::instance().connected()); };
        deps.breadcrumbs = [] { return Breadcrumbs::instance().format(); };
        deps.storageState = [] {
            StorageDiagnostics& diagnostics = StorageDiagnostics::instance();
            if (!diagnostics.hasState())
                return Json::object();
            return Json { { "secure_storage_state", diagnostics.crashSummary().toStdString() },
                { "launch_id", SecureStorageService::instance().launchId().toStdString() } };
        };
        deps.deviceId = [] { return DeviceManager::instance().knownDeviceId().value_or(QString()); };
        deps.osVersion = [] { return HostFacts::system().osVersionText().value_or(QString()); };
        deps.send = [](Json map) { return TarnV2Api::instance().sendCrashReport(std::move(map)); };
        return deps;
    }()); // lives until exit
    return *service;
}

Clock& CrashReportService::clock() const
{
    return m_deps.clock ? *m_deps.clock : Clock::instance();
}

bool CrashReportService::isReportName(const QString& name)
{
    return name.endsWith(QStringLiteral(".json"));
}

bool CrashReportService::isNativeDumpName(const QString& name)
{
    const bool prefix = name.startsWith(QStringLiteral("kiln-panic-")) || name.startsWith(QStringLiteral("signal-crash-"));
    return prefix && (name.endsWith(QStringLiteral(".txt")) || name.endsWith(QStringLiteral(".enc")));
}

QString CrashReportService::crashLogDir()
{
    if (!m_reportDir)
        m_reportDir = ensureDirectory(m_deps.supportDirectory(), QStringLiteral("crash_logs"));
    return *m_reportDir;
}

Future<QString> CrashReportService::nativeCrashDir()
{
    if (!m_nativeDir)
        m_nativeDir = ensureDirectory(m_deps.supportDirectory(), QStringLiteral("zyn_crash"));
    return Future<QString>::ready(*m_nativeDir);
}

QStringList CrashReportService::listReports()
{
    const QDir dir(crashLogDir());
    QStringList files;
    for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::Hidden))
        if (isReportName(info.fileName()))
            files << info.filePath();
    std::sort(files.begin(), files.end());
    return files;
}

bool CrashReportService::isRepeat(const QString& key, qint64 nowMs)
{
    const auto seen = m_recent.constFind(key);
    if (seen != m_recent.cend() && nowMs - *seen < kDedupWindowMs)
        return true;
    m_recent.insert(key, nowMs);
    if (m_recent.size() > kDedupKeyLimit) {
        for (auto it = m_recent.begin(); it != m_recent.end();)
            it = nowMs - *it >= kDedupWindowMs ? m_recent.erase(it) : std::next(it);
        while (m_recent.size() > kDedupKeyLimit) {
            auto oldest = std::min_element(m_recent.begin(), m_recent.end());
            m_recent.erase(oldest);
        }
    }
    return false;
}

QCoro::Task<std::optional<bool>> CrashReportService::tunnelState()
{
    try {
        co_return co_await withTimeout(m_deps.tunnelConnected(), kTunnelCheckLimit, clock());
    } catch (const TimeoutError&) {
        co_return false;
    } catch (...) {
        appLog(crashReportServiceTag() + QStringLiteral("Failed to check tunnel status: ") + describeException(std::current_exception()));
        co_return std::nullopt;
    }
}

Json CrashReportService::buildExtra(const Json& callerExtra) const
{
    Json extra = callerExtra.is_object() ? callerExtra : Json::object();
    if (!extra.contains("secure_storage_state") && m_deps.storageState) {
        const Json state = m_deps.storageState();
        if (state.is_object() && state.contains("secure_storage_state")) {
            extra["secure_storage_state"] = state["secure_storage_state"];
            if (!extra.contains("launch_id") && state.contains("launch_id"))
                extra["launch_id"] = state["launch_id"];
        }
    }
    if (m_contextProvider) {
        Json context;
        try {
            context = m_contextProvider();
        } catch (...) {
            context = Json::object();
        }
        if (context.is_object())
            for (const auto& [key, value] : context.items())
                if (!value.is_null() && !extra.contains(key))
                    extra[key] = value;
    }
    return extra;
}

QCoro::Task<bool> CrashReportService::recordCrash(
    QString crashType, std::optional<QString> message, QString stack, std::optional<QString> breadcrumbs, Json extra)
{
    const qint64 nowMs = clock().wallNowMs();
    const QString dedupKey = crashType + QLatin1Char('|') + (message ? message->trimmed().left(kDedupMessageChars) : QString());
    if (isRepeat(dedupKey, nowMs)) {
        appLog(crashReportServiceTag() + QStringLiteral("Deduped repeat crash within window: ") + crashType);
        co_return true;
    }
    try {
        const QStringList existing = listReports();
        if (existing.size() >= kMaxReports)
            QFile::remove(existing.first());

        const QString cutStack = CrashReportRedaction::redact(CrashReportRedaction::truncate(stack, kStackLimit));
        const std::optional<QString> cutMessage = message
            ? std::optional<QString>(CrashReportRedaction::redact(CrashReportRedaction::truncate(*message, kMessageLimit)))
            : std::nullopt;
        const std::optional<bool> tunnel = co_await tunnelState();
        const QString trail = CrashReportRedaction::redact(breadcrumbs ? *breadcrumbs
                : m_deps.breadcrumbs                                   ? m_deps.breadcrumbs()
                                                                       : QString());
        const Json builtExtra = buildExtra(extra);

        const qint64 recordMs = clock().wallNowMs();
        const QString crashId = QStringLiteral("crash_") + QString::number(recordMs) + QLatin1Char('_') + QString::number(m_counter);
        Json record = Json::object();
        record["crash_type"] = crashType.toStdString();
        record["stack_trace"] = cutStack.toStdString();
        record["error_message"] = cutMessage ? Json(cutMessage->toStdString()) : Json();
        addBuildAndDevice(record);
        record["timestamp"] = recordMs / 1000;
        if (tunnel)
            record["tunnel_connected"] = *tunnel;
        if (!trail.isEmpty())
            record["breadcrumbs"] = trail.toStdString();
        if (!builtExtra.empty())
            record["extra"] = CrashReportRedaction::sanitizeExtra(builtExtra);
        record["crash_id"] = crashId.toStdString();
        m_counter += 1;

        const QString path = crashLogDir() + QLatin1Char('/') + crashId + QStringLiteral(".json");
        QFile file(path);
        const QByteArray text = compactJson(record);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size() || !file.flush())
            throw AppError(QStringLiteral("crash_record_write"), QStringLiteral("cannot write ") + path);
        file.close();
        appLog(crashReportServiceTag() + QStringLiteral("Crash recorded: ") + crashType + QStringLiteral(" -> ") + path);
        co_return true;
    } catch (...) {
        appLog(crashReportServiceTag() + QStringLiteral("Failed to record crash: ") + describeException(std::current_exception()));
        co_return false;
    }
}

Json CrashReportService::uploadMap(
    const Json& record, const QString& deviceId, const QString& platform, const QString& osVersion, qint64 nowSeconds)
{
    auto textOr = [&record](const char* key, const QString& fallback) {
        const Json* value = jsonEntry(record, key);
        return value && value->is_string() ? *value : Json(fallback.toStdString());
    };
    const QString message = crashReportServiceTextOf(record, "error_message");
    Json map = Json::object();
    map["crash_id"] = textOr("crash_id", QString());
    map["device_id"] = deviceId.toStdString();
    map["crash_type"] = textOr("crash_type", QStringLiteral("unknown"));
    map["app_version"] = textOr("app_version", BuildIdentity::appVersion());
    map["build_number"] = textOr("build_number", BuildIdentity::buildNumber());
    map["build_commit"] = textOr("build_commit", BuildIdentity::commit());
    map["core_hash"] = textOr("core_hash", BuildIdentity::coreHash());
    map["os_type"] = platform.toStdString();
    map["os_version"] = textOr("os_version", osVersion);
    map["stack_trace"] = textOr("stack_trace", QString());
    map["logs"] = message.toStdString();
    if (!message.isEmpty()) {
        map["error_message"] = message.toStdString();
        map["crash_message"] = message.section(QLatin1Char('\n'), 0, 0).left(kMessageLimit).toStdString();
    }
    map["breadcrumbs"] = textOr("breadcrumbs", QString());
    map["tunnel_connected"] = record.value("tunnel_connected", Json());
    map["extra_data"] = record.contains("extra") ? record["extra"] : record.value("extra_data", Json());
    const Json* timestamp = jsonEntry(record, "timestamp");
    map["timestamp"] = timestamp && timestamp->is_number() ? *timestamp : Json(nowSeconds);
    return map;
}

QCoro::Task<bool> CrashReportService::uploadReport(Json record)
{
    try {
        const QString recordPlatform = crashReportServiceTextOf(record, "platform");
        const Json map = uploadMap(record, m_deps.deviceId ? m_deps.deviceId() : QString(),
            recordPlatform.isEmpty() ? QString::fromLatin1(kHostPlatformName) : recordPlatform,
            m_deps.osVersion ? m_deps.osVersion() : QString(), clock().wallNowMs() / 1000);
        appLog(crashReportServiceTag() + QStringLiteral("Uploading via v2 query"));
        const Json reply = co_await m_deps.send(map);
        // Terminal, and exactly this one report.
        ClientObservations::checkAcknowledgement(QStringLiteral("client.crash.report"), map, reply);
        co_return true;
    } catch (...) {
        appLog(crashReportServiceTag() + QStringLiteral("Upload failed: ") + describeException(std::current_exception()));
        co_return false;
    }
}

QCoro::Task<void> CrashReportService::uploadPending()
{
    QStringList files;
    try {
        files = listReports();
    } catch (...) {
        appLog(
            crashReportServiceTag() + QStringLiteral("Failed to process pending reports: ") + describeException(std::current_exception()));
        co_return;
    }
    if (files.isEmpty()) {
        appLog(crashReportServiceTag() + QStringLiteral("No pending reports"));
        co_return;
    }
    appLog(crashReportServiceTag() + QStringLiteral("Found ") + QString::number(files.size()) + QStringLiteral(" pending reports"));
    for (const QString& path : files) {
        try {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                throw AppError(QStringLiteral("crash_record_read"), QStringLiteral("cannot read the record"));
            if (file.size() > kRecordReadLimit)
                throw AppError(QStringLiteral("crash_record_size"), QStringLiteral("record too large"));
            std::optional<Json> record = parseJson(file.readAll());
            file.close();
            if (!record || !record->is_object())
                throw AppError(QStringLiteral("crash_record_format"), QStringLiteral("record is not a JSON object"));
            if (!record->contains("crash_id"))
                (*record)["crash_id"] = fileStem(path, QStringLiteral(".json")).toStdString();
            if (!co_await uploadReport(std::move(*record)))
                continue;
            if (!QFile::remove(path))
                throw AppError(QStringLiteral("crash_record_delete"), QStringLiteral("cannot delete the record"));
            appLog(crashReportServiceTag() + QStringLiteral("Report uploaded and deleted: ") + path);
        } catch (...) {
            appLog(crashReportServiceTag() + QStringLiteral("Failed to upload report ") + path + QStringLiteral(": ")
                + describeException(std::current_exception()));
        }
    }
}

void CrashReportService::addBuildAndDevice(Json& record) const
{
    record["app_version"] = BuildIdentity::appVersion().toStdString();
    record["build_number"] = BuildIdentity::buildNumber().toStdString();
    record["build_commit"] = BuildIdentity::commit().toStdString();
    record["core_hash"] = BuildIdentity::coreHash().toStdString();
    record["platform"] = kHostPlatformName;
    record["os_version"] = (m_deps.osVersion ? m_deps.osVersion() : QString()).toStdString();
    record["device_id"] = (m_deps.deviceId ? m_deps.deviceId() : QString()).toStdString();
}

Json CrashReportService::nativeDumpRecord(const QString& path, const QString& text) const
{
    const QFileInfo info(path);
    const QString name = info.fileName();
    const QString crashType
        = name.startsWith(QStringLiteral("kiln-panic-")) ? QStringLiteral("native_kiln_panic") : QStringLiteral("native_signal");
    Json record = Json::object();
    record["crash_id"] = fileStem(path, QStringLiteral(".enc")).toStdString();
    record["crash_type"] = crashType.toStdString();
    record["stack_trace"] = CrashReportRedaction::redact(CrashReportRedaction::truncate(text, kStackLimit)).toStdString();
    record["error_message"] = (QStringLiteral("Kiln core ") + crashType + QStringLiteral(" captured by libzyncore")).toStdString();
    addBuildAndDevice(record);
    record["timestamp"] = info.lastModified().toSecsSinceEpoch();
    record["extra"] = Json { { "source", "libzyncore" }, { "dump_file", name.toStdString() } };
    return record;
}

QCoro::Task<void> CrashReportService::uploadDump(QString path)
{
    CrashDumpEnc& dumps = m_deps.dumps ? *m_deps.dumps : CrashDumpEnc::instance();
    try {
        const CrashDumpEnc::OpenResult opened = co_await dumps.decryptFile(path);
        if (opened.status == CrashDumpEnc::OpenStatus::undecryptable) {
            appLog(crashReportServiceTag() + QStringLiteral("Dropping undecryptable dump: ") + path);
            QFile::remove(path);
            co_return;
        }
        if (opened.status != CrashDumpEnc::OpenStatus::opened) {
            // No key, or the file could not be read: it may still open on a later run.
            appLog(crashReportServiceTag() + QStringLiteral("Kiln crash not readable now, retaining: ") + path);
            co_return;
        }
        if (co_await uploadReport(nativeDumpRecord(path, opened.text))) {
            QFile::remove(path);
            appLog(crashReportServiceTag() + QStringLiteral("Kiln crash uploaded and deleted: ") + path);
        } else {
            appLog(crashReportServiceTag() + QStringLiteral("Kiln crash upload failed, retaining: ") + path);
        }
    } catch (...) {
        appLog(crashReportServiceTag() + QStringLiteral("Failed to process Kiln crash ") + path + QStringLiteral(": ")
            + describeException(std::current_exception()));
    }
}

QCoro::Task<void> CrashReportService::processNativeDumps()
{
    try {
        const QString dirPath = co_await nativeCrashDir();
        const QDir dir(dirPath);
        if (!dir.exists())
            co_return;
        CrashDumpEnc& dumps = m_deps.dumps ? *m_deps.dumps : CrashDumpEnc::instance();
        const qint64 nowSeconds = clock().wallNowMs() / 1000;
        QStringList settled;
        for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::Hidden, QDir::Name)) {
            const QString name = info.fileName();
            if (isNativeDumpName(name) && name.endsWith(QStringLiteral(".txt"))
                && nowSeconds - info.lastModified().toSecsSinceEpoch() >= kDumpSettleSeconds)
                settled << info.filePath();
        }
        for (const QString& path : settled)
            co_await dumps.encryptFile(path);

        QStringList sealed;
        for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::Hidden))
            if (isNativeDumpName(info.fileName()) && info.fileName().endsWith(QStringLiteral(".enc")))
                sealed << info.filePath();
        if (sealed.isEmpty()) {
            appLog(crashReportServiceTag() + QStringLiteral("No pending Kiln crash dumps"));
            co_return;
        }
        std::sort(sealed.begin(), sealed.end());
        appLog(crashReportServiceTag() + QStringLiteral("Found ") + QString::number(sealed.size())
            + QStringLiteral(" encrypted Kiln crash dump(s)"));
        for (const QString& path : sealed)
            co_await uploadDump(path);
    } catch (...) {
        appLog(crashReportServiceTag() + QStringLiteral("Failed to process pending Kiln crashes: ")
            + describeException(std::current_exception()));
    }
}

void CrashReportService::cleanupDirectory(const QString& dirPath, bool reports, qint64 cutoffSeconds)
{
    const QDir dir(dirPath);
    if (!dir.exists())
        return;
    try {
        for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::Hidden, QDir::Name)) {
            const bool matches = reports ? isReportName(info.fileName()) : isNativeDumpName(info.fileName());
            if (!matches || info.lastModified().toSecsSinceEpoch() >= cutoffSeconds)
                continue;
            if (!QFile::remove(info.filePath()))
                throw AppError(QStringLiteral("crash_cleanup"), QStringLiteral("cannot delete ") + info.filePath());
            appLog(crashReportServiceTag() + QStringLiteral("Cleaned up old ")
                + (reports ? QStringLiteral("crash report") : QStringLiteral("Kiln dump")) + QStringLiteral(": ") + info.filePath());
        }
    } catch (...) {
        appLog(crashReportServiceTag() + QStringLiteral("Cleanup of ") + dirPath + QStringLiteral(" failed: ")
            + describeException(std::current_exception()));
    }
}

QCoro::Task<void> CrashReportService::cleanupOld()
{
    try {
        const qint64 cutoff = clock().wallNowMs() / 1000 - kRetentionSeconds;
        cleanupDirectory(crashLogDir(), true, cutoff);
        cleanupDirectory(co_await nativeCrashDir(), false, cutoff);
    } catch (...) {
        appLog(crashReportServiceTag() + QStringLiteral("Cleanup failed: ") + describeException(std::current_exception()));
    }
}
