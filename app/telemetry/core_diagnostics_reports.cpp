/*
 * Forwards the core's diagnostics to the singleton services that store and send them. Crash
 * records and flow uploads are spawned, so those callers return without a result, whereas the
 * directory lookup and error report hand back a future.
 */
#include "app/telemetry/core_diagnostics_reports.h"

#include "app/api/query_operations.h"
#include "app/log/trace_ids.h"
#include "app/runtime/spawn.h"
#include "app/storage/settings_service.h"
#include "app/telemetry/crash_report_service.h"
#include "app/telemetry/event_report_service.h"
#include "app/telemetry/flow_observability_uploader.h"

void CoreDiagnosticsReports::recordCrash(const QString& type, const QString& message, const QString& stack, const Json& extra)
{
    spawn(recordThenUpload(type, message, stack, extra), QStringLiteral("core crash record"));
}

Future<QString> CoreDiagnosticsReports::nativeCrashDir()
{
    return CrashReportService::instance().nativeCrashDir();
}

Future<bool> CoreDiagnosticsReports::reportOperationalError(
    const QString& context, const QString& errorType, const QString& message, const Json& details, const QString& source)
{
    // The trace id is made from the context label, so the context serves both as a report field
    // and as the label.
    return EventReportService::instance().reportError(context, errorType, message, labelledTraceId(context), std::nullopt, source, details);
}

void CoreDiagnosticsReports::bindFlowUploader(PendingFlows pending, AcknowledgeFlows acknowledge, const QString& coreVersion)
{
    // attach() takes the acknowledge callback first, the reverse of this method's parameter order.
    spawn(FlowObservabilityUploader::instance().attach(std::move(acknowledge), std::move(pending), coreVersion),
        QStringLiteral("flow uploader attach"));
}

void CoreDiagnosticsReports::requestFlowUploadPass()
{
    spawn(FlowObservabilityUploader::instance().upload(), QStringLiteral("flow upload"));
}

void CoreDiagnosticsReports::setRuntimeModeSnapshotProvider(std::function<Json()> provider)
{
    CrashReportService::instance().setContextProvider(std::move(provider));
}

// Parameters are values because the spawned coroutine can outlive the references given to
// recordCrash.
QCoro::Task<void> CoreDiagnosticsReports::recordThenUpload(QString type, QString message, QString stack, Json extra)
{
    CrashReportService& crashes = CrashReportService::instance();
    co_await crashes.recordCrash(type, message, stack, std::nullopt, extra);
    // The setting is read after the record is stored, so turning uploads off never loses the
    // record.
    if (type == QLatin1String("core_unexpected_stop") && SettingsService::instance().crashReport())
        co_await crashes.uploadPending();
}
