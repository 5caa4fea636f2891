#pragma once

// The generation-3 client observations the API facade sends for the diagnostics: event batches
// and single events as "client.telemetry.ingest" (or "client.telemetry.preauth" for a
// signed-out client) of kind "events", a flow batch as "client.telemetry.ingest" of kind
// "flow", and a crash report as "client.crash.report". Every reply passes the acknowledgement
// check: only a terminal acknowledgement of the whole batch completes normally; anything else
// raises ClientObservationError.

#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

class QueryClient;

namespace ClientObservations {

// The ingest parameters of a flow batch; ApiStateError("client observation flow has no durable
// batch identity") when "payload_id" is blank or "events" is no list.
Json flowIngestParams(const Json& batch);
// The report's known members ("extra" sent as "extra_data" when that is missing);
// ApiStateError("client crash report has no durable crash_id") without a crash id.
Json crashReportParams(const Json& report);

// The ingest parameters of kind "events" of an event batch (an object with "events") or of one
// event; ApiStateError with the reason when the input cannot be sent.
Json buildEventsObservation(const Json& input);

// Throws ClientObservationError unless reply acknowledges params terminally for op.
void checkAcknowledgement(const QString& op, const Json& params, const Json& reply);

// Sends op with params and answers the reply once it passed the acknowledgement check.
QCoro::Task<Json> sendClientObservation(QueryClient& client, QString op, Json params);
QCoro::Task<Json> sendEventsObservation(QueryClient& client, Json input, bool preAuth);
QCoro::Task<Json> telemetryIngestPayload(QueryClient& client, Json batch);
QCoro::Task<Json> crashReportPayload(QueryClient& client, Json report);

} // namespace ClientObservations
