#pragma once

// The generation-3 client observations the API facade sends for the diagnostics: a flow batch
// as "client.telemetry.ingest" of kind "flow", and a crash report as "client.crash.report".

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

QCoro::Task<Json> telemetryIngestPayload(QueryClient& client, Json batch);
QCoro::Task<Json> crashReportPayload(QueryClient& client, Json report);

} // namespace ClientObservations
