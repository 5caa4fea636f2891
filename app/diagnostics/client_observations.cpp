/*
 * Shapes flow batches and crash reports into request parameters and sends them through the query
 * client. Each sender first runs its parameter builder, which copies only the members it knows and
 * throws when the identity is missing, so nothing is sent without one.
 */
#include "app/diagnostics/client_observations.h"

#include "app/api/api_errors.h"
#include "app/api/query_client.h"

namespace {

// Passes an integer from 0 to 4294967295 through unchanged; 4294967296, -1, 1.5, a text or null
// gives the fallback. Unsigned values are compared as such, because a large one would not fit the
// signed read.
Json counter(const Json& value, qint64 fallback)
{
    if (value.is_number_integer() && !value.is_number_float()) {
        if (value.is_number_unsigned())
            return value.get<std::uint64_t>() <= 4294967295u ? value : Json(fallback);
        const qint64 n = value.get<qint64>();
        return n >= 0 && n <= 4294967295 ? value : Json(fallback);
    }
    return Json(fallback);
}

} // namespace

Json ClientObservations::flowIngestParams(const Json& batch)
{
    const Json id = batch.is_object() ? batch.value("payload_id", Json()) : Json();
    const QString payloadId = id.is_string() ? toQString(id.get<std::string>()).trimmed() : QString();
    const Json events = batch.is_object() ? batch.value("events", Json()) : Json();
    // A batch that is no object has an empty id here and is rejected, which the batch.value()
    // calls below rely on, as value() throws on other JSON types.
    if (payloadId.isEmpty() || !events.is_array())
        throw ApiStateError(QStringLiteral("client observation flow has no durable batch identity"));
    Json params = Json::object();
    params["kind"] = "flow";
    params["payload_id"] = payloadId.toStdString();
    params["batch_seq"] = counter(batch.value("batch_seq", Json()), 0);
    params["batch_total"] = counter(batch.value("batch_total", Json()), 1);
    params["events"] = events;
    const Json health = batch.value("delivery_health", Json());
    if (health.is_object())
        params["delivery_health"] = health;
    return params;
}

Json ClientObservations::crashReportParams(const Json& report)
{
    static const char* const known[] = { "crash_id", "app_version", "build_number", "build_commit", "core_hash", "os_type", "os_version",
        "tunnel_connected", "crash_type", "crash_message", "error_message", "stack_trace", "logs", "breadcrumbs", "extra_data" };
    // A report that is no object is treated as empty and so ends in the missing crash_id error.
    const Json source = report.is_object() ? report : Json::object();
    Json params = Json::object();
    for (const char* key : known)
        if (source.contains(key))
            params[key] = source[key];
    // An "extra_data" member that is present wins even when it is null; "extra" only fills in for
    // an absent key.
    if (!params.contains("extra_data") && source.contains("extra") && !source["extra"].is_null())
        params["extra_data"] = source["extra"];
    const Json id = params.value("crash_id", Json());
    if (!id.is_string() || id.get_ref<const std::string&>().empty())
        throw ApiStateError(QStringLiteral("client crash report has no durable crash_id"));
    return params;
}

// The batch is taken by value so that it lives in the coroutine frame; the client is only
// referenced and must outlive the task.
QCoro::Task<Json> ClientObservations::telemetryIngestPayload(QueryClient& client, Json batch)
{
    co_return co_await client.query(QStringLiteral("client.telemetry.ingest"), flowIngestParams(batch));
}

QCoro::Task<Json> ClientObservations::crashReportPayload(QueryClient& client, Json report)
{
    co_return co_await client.query(QStringLiteral("client.crash.report"), crashReportParams(report));
}
