/*
 * Shapes diagnostics input into request parameters, sends them through the query client and judges
 * the reply. The builders reject input without a durable identity before anything is sent, and
 * copy only what the request may carry. The send functions for events, flows and crashes all end
 * in one common function, which awaits the reply and compares it with the parameters that were
 * sent. Input errors surface as ApiStateError and unacceptable replies as ClientObservationError,
 * so a caller can tell them apart. Nothing is kept between calls.
 */
#include "app/api/client_observations.h"

#include "app/api/api_errors.h"
#include "app/api/client_observation_error.h"
#include "app/api/query_client.h"

#include <cmath>

namespace {

// Passes integers from 0 to 4294967295 through and replaces everything else with the fallback: -1,
// 3.0, "3" and null are all replaced.
Json counter(const Json& value, qint64 fallback)
{
    if (value.is_number_integer() && !value.is_number_float()) {
        // Unsigned values are compared in their own type, since a very large one would change its
        // value when read as qint64.
        if (value.is_number_unsigned())
            return value.get<std::uint64_t>() <= 4294967295u ? value : Json(fallback);
        const qint64 n = value.get<qint64>();
        return n >= 0 && n <= 4294967295 ? value : Json(fallback);
    }
    return Json(fallback);
}

// An integer reply count: an integer, or a finite whole number.
std::optional<qint64> replyCount(const Json& value)
{
    // An unsigned value above INT64_MAX counts as no count at all instead of wrapping to a
    // negative number.
    if (value.is_number_integer())
        return value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX)
            ? std::nullopt
            : std::optional<qint64>(value.get<qint64>());
    // 3.0 reads as 3, while 3.5 and non-finite values give none. The bound is 2^53, beyond which a
    // double can no longer represent every whole number.
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9007199254740992.0)
            return qint64(d);
    }
    return std::nullopt;
}

// Values that are not text and blank text both come out empty, so callers need one test for "no
// usable id".
QString trimmedText(const Json& value)
{
    return value.is_string() ? toQString(value.get<std::string>()).trimmed() : QString();
}

} // namespace

Json ClientObservations::buildEventsObservation(const Json& input)
{
    // Input that is no object is treated as an empty event, which then fails below for lack of an
    // identity.
    const Json source = input.is_object() ? input : Json::object();
    Json events = Json::array();
    // A missing or null "events" means that the input itself is the single event; any other
    // non-list is an error.
    const Json list = source.value("events", Json());
    if (!list.is_null() && !list.is_array())
        throw ApiStateError(QStringLiteral("client observation events must be a list"));
    if (list.is_array()) {
        for (const Json& e : list)
            if (!e.is_object())
                throw ApiStateError(QStringLiteral("client observation event must be an object"));
        events = list;
    } else {
        events.push_back(source);
    }
    if (events.empty())
        throw ApiStateError(QStringLiteral("client observation events empty"));
    // 200 events are accepted, 201 are refused; the batch is never split here.
    if (events.size() > 200)
        throw ApiStateError(QStringLiteral("client observation batch too large"));
    QString payloadId = trimmedText(source.value("payload_id", Json()));
    if (payloadId.isEmpty()) {
        for (const Json& e : events) {
            // Without a payload id, the first event with a non-blank event_id lends its own. It is
            // tested trimmed but used as written, so it equals the event_id sent with that event.
            const Json id = e.value("event_id", Json());
            if (!trimmedText(id).isEmpty()) {
                payloadId = toQString(id.get<std::string>());
                break;
            }
        }
    }
    if (payloadId.isEmpty())
        throw ApiStateError(QStringLiteral("client observation event has no outbox identity"));
    // Only these members of an event are sent. Absent ones stay absent, and a null member is kept
    // as null.
    static const char* const kept[] = { "event_id", "event_type", "event_level", "event_data", "trace_id", "event_sequence", "timestamp" };
    Json reduced = Json::array();
    for (const Json& e : events) {
        Json item = Json::object();
        for (const char* key : kept)
            if (e.contains(key))
                item[key] = e[key];
        reduced.push_back(std::move(item));
    }
    Json params = Json::object();
    params["kind"] = "events";
    params["payload_id"] = payloadId.toStdString();
    // A batch without usable counters goes out as sequence 0 of a total of 1.
    params["batch_seq"] = counter(source.value("batch_seq", Json()), 0);
    params["batch_total"] = counter(source.value("batch_total", Json()), 1);
    params["events"] = std::move(reduced);
    return params;
}

// The checks run from general to specific, so the error code names the first condition that
// failed. A reply that is no object is read as empty and fails the first one.
void ClientObservations::checkAcknowledgement(const QString& op, const Json& params, const Json& reply)
{
    const Json r = reply.is_object() ? reply : Json::object();
    const std::optional<qint64> accepted = replyCount(r.value("accepted", Json()));
    // Only the JSON value true acknowledges; 1 or "true" does not. A missing "retryable" is
    // accepted, but true means the service has not finished with the observation.
    if (r.value("acknowledged", Json()) != Json(true) || r.value("retryable", Json()) == Json(true) || !accepted || *accepted < 0)
        throw ClientObservationError(ClientObservationError::kNotTerminal, QStringLiteral("client observation response is not terminal"));
    // A crash request carries one report, so only a count of 1 fits. The event counts below do not
    // apply to it.
    if (op == QLatin1String("client.crash.report")) {
        if (*accepted != 1)
            throw ClientObservationError(
                ClientObservationError::kCrashCount, QStringLiteral("client crash acknowledgement count invalid"), accepted);
        return;
    }
    const std::optional<qint64> rejected = replyCount(r.value("rejected", Json()));
    const Json events = params.value("events", Json());
    const qint64 count = events.is_array() ? qint64(events.size()) : 0;
    // For 10 events, 8 accepted and 2 rejected add up, but pass only with "permanently_rejected"
    // true; 8 and 1 fail in any case.
    if (!rejected || *rejected < 0 || *accepted + *rejected != count
        || (*rejected > 0 && r.value("permanently_rejected", Json()) != Json(true)))
        throw ClientObservationError(ClientObservationError::kPartialInvalid,
            QStringLiteral("client observation partial acknowledgement invalid"), accepted, rejected);
    // Kind "events" reports permanent rejections as an error, with both counts. For kind "flow"
    // the same reply completes normally, so its caller has to read the rejected count from the
    // reply.
    if (*rejected > 0 && params.value("kind", Json()) == Json("events"))
        throw ClientObservationError(ClientObservationError::kPermanentlyRejected,
            QStringLiteral("client observation event batch was partially rejected"), accepted, rejected);
}

// The parameters are held by value across the await because the reply is checked against their
// event count. The client is held by reference and must outlive the task.
QCoro::Task<Json> ClientObservations::sendClientObservation(QueryClient& client, QString op, Json params)
{
    Json reply = co_await client.query(op, params);
    checkAcknowledgement(op, params, reply);
    co_return reply;
}

QCoro::Task<Json> ClientObservations::sendEventsObservation(QueryClient& client, Json input, bool preAuth)
{
    Json params = buildEventsObservation(input);
    co_return co_await sendClientObservation(
        client, preAuth ? QStringLiteral("client.telemetry.preauth") : QStringLiteral("client.telemetry.ingest"), std::move(params));
}

// Unlike event batches, flow events are passed on whole, with no size limit and no selection of
// members. An empty list is allowed and then needs a reply of 0 accepted and 0 rejected.
Json ClientObservations::flowIngestParams(const Json& batch)
{
    const Json id = batch.is_object() ? batch.value("payload_id", Json()) : Json();
    const QString payloadId = id.is_string() ? toQString(id.get<std::string>()).trimmed() : QString();
    const Json events = batch.is_object() ? batch.value("events", Json()) : Json();
    // This also stops a batch that is no object, on which the value() calls below would throw a
    // different kind of error.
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

// Members outside the known list are dropped, so a new report field must be added there to reach
// the service.
Json ClientObservations::crashReportParams(const Json& report)
{
    static const char* const known[] = { "crash_id", "app_version", "build_number", "build_commit", "core_hash", "os_type", "os_version",
        "tunnel_connected", "crash_type", "crash_message", "error_message", "stack_trace", "logs", "breadcrumbs", "extra_data" };
    const Json source = report.is_object() ? report : Json::object();
    Json params = Json::object();
    for (const char* key : known)
        if (source.contains(key))
            params[key] = source[key];
    // "extra" is used only when "extra_data" is absent altogether; an "extra_data" of null still
    // takes precedence.
    if (!params.contains("extra_data") && source.contains("extra") && !source["extra"].is_null())
        params["extra_data"] = source["extra"];
    // A number or an empty text does not count as an id.
    const Json id = params.value("crash_id", Json());
    if (!id.is_string() || id.get_ref<const std::string&>().empty())
        throw ApiStateError(QStringLiteral("client crash report has no durable crash_id"));
    return params;
}

QCoro::Task<Json> ClientObservations::telemetryIngestPayload(QueryClient& client, Json batch)
{
    co_return co_await sendClientObservation(client, QStringLiteral("client.telemetry.ingest"), flowIngestParams(batch));
}

QCoro::Task<Json> ClientObservations::crashReportPayload(QueryClient& client, Json report)
{
    co_return co_await sendClientObservation(client, QStringLiteral("client.crash.report"), crashReportParams(report));
}
