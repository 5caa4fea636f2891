#pragma once

// The entry's diagnostics wiring: crash records of the error guard and the tracer go to the
// crash-report service, errors shown to the user and the stored storage diagnostics go to the
// event report service as operational errors.
//
// Threads: main thread.

#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <QString>

#include <functional>
#include <optional>

struct CrashRecordRequest;

namespace StartupDiagnosticsHooks {

struct Targets {
    // CrashReportService.recordCrash: false when the record could not be written.
    std::function<Future<bool>(const CrashRecordRequest& request)> recordCrash;
    // EventReportService.reportError (context, error type, message, trace id, event id,
    // source, details): true when the outbox took it.
    std::function<Future<bool>(const QString& context, const QString& errorType, const QString& message, const QString& traceId,
        const std::optional<QString>& eventId, const QString& source, const Json& details)>
        reportError;
};

// Over the process's crash-report and event report services.
Targets production();
// The crash record sink, the user-visible error reporter and the storage diagnostics sink
// (which delivers what secure storage stored before it existed).
void install(Targets targets);

} // namespace StartupDiagnosticsHooks
