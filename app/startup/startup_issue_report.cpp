/*
 * Builds the extra fields of a start-up issue and hands the issue to the tracer under a time
 * limit. Fields from the context go in first and the issue's own fields are laid over them.
 */
#include "app/startup/startup_issue_report.h"

#include "app/runtime/timeout.h"
#include "app/startup/startup_tracer.h"
#include "app/storage/secure/secure_storage_service.h"
#include "app/storage/secure/storage_key_mode.h"

namespace {

constexpr Duration kReportLimit = std::chrono::seconds(2);

} // namespace

Json startupIssueContext()
{
    try {
        SecureStorageService& storage = SecureStorageService::instance();
        return Json { { "launch_id", storage.launchId().toStdString() },
            { "storage_mode", storageKeyModeName(storage.mode()).toStdString() } };
    } catch (...) {
        return Json::object();
    }
}

Future<void> reportStartupIssue(StartupTracer& tracer, StartupIssueReport issue, const std::function<Json()>& context, Clock* clock)
{
    // Stays an empty object when the context is absent, throws or yields something other than an
    // object.
    Json extra = Json::object();
    try {
        if (context) {
            const Json fields = context();
            if (fields.is_object())
                extra = fields;
        }
    } catch (...) {
        extra = Json::object();
    }
    // Assigning by key replaces: a context launch_id of "a" and an issue launch_id of "b" leave
    // "b".
    if (issue.extra.is_object()) {
        for (auto it = issue.extra.begin(); it != issue.extra.end(); ++it)
            extra[it.key()] = it.value();
    }
    Future<void> written;
    try {
        written = tracer.reportIssue(issue.message, issue.code, extra, issue.error, issue.stack);
    } catch (...) {
        // A throw from the call itself becomes a failed future, so callers have one failure path
        // to handle.
        return Future<void>::failed(std::current_exception());
    }
    return withTimeout(written, kReportLimit, clock ? *clock : Clock::instance());
}
