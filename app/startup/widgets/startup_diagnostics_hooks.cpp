#include "app/startup/widgets/startup_diagnostics_hooks.h"

#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/user_visible_error_environment.h"
#include "app/startup/crash_record_sink.h"
#include "app/storage/secure/storage_diag_event.h"
#include "app/storage/secure/storage_diagnostics.h"
#include "app/telemetry/crash_report_service.h"
#include "app/telemetry/event_report_service.h"

namespace StartupDiagnosticsHooks {

Targets production()
{
    Targets t;
    t.recordCrash = [](const CrashRecordRequest& r) {
        std::optional<QString> breadcrumbs;
        if (!r.breadcrumbs.isEmpty())
            breadcrumbs = r.breadcrumbs;
        return toFuture(CrashReportService::instance().recordCrash(r.crashType, r.message, r.stack, breadcrumbs, r.extra));
    };
    t.reportError = [](const QString& context, const QString& errorType, const QString& message, const QString& traceId,
                        const std::optional<QString>& eventId, const QString& source, const Json& details) {
        return EventReportService::instance().reportError(context, errorType, message, traceId, eventId, source, details);
    };
    return t;
}

void install(Targets targets)
{
    auto recordCrash = targets.recordCrash;
    CrashRecordSink::install([recordCrash](const CrashRecordRequest& request) {
        const Future<bool> written = recordCrash(request);
        Completer<void> done;
        written.onReady([written, done]() mutable {
            if (written.hasError())
                done.fail(written.error());
            else if (!written.result())
                done.fail(std::make_exception_ptr(AppError(QStringLiteral("crash_record"), QStringLiteral("crash record not written"))));
            else
                done.complete();
        });
        return done.future();
    });
    auto reportError = targets.reportError;
    setUserVisibleErrorReporter([reportError](const QString& traceId, const QString& scenario, const QString& type, const QString& detail) {
        spawn(reportError(scenario, type, detail, traceId, std::nullopt, QStringLiteral("error_display"), Json()),
            QStringLiteral("user-visible error report"));
    });
    installStorageDiagnosticsHook(storageDiagnosticSink([reportError](const StorageDiagReport& r) {
        return reportError(r.context, r.errorType, r.message, r.traceId, r.eventId, r.source, r.details);
    }));
}

} // namespace StartupDiagnosticsHooks
