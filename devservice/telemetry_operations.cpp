#include "devservice/telemetry_operations.h"

namespace devservice {

namespace {

constexpr const char* kTelemetry = "/api/v3/client/telemetry";

OperationResult ingest(OperationContext& ctx)
{
    const Json& p = ctx.params;
    if (!p.contains("payload_id") || !p["payload_id"].is_string() || p["payload_id"].get<std::string>().empty() || !p.contains("events")
        || !p["events"].is_array())
        return OperationResult { 4001, "payload_id and events required", Json() };
    return OperationResult { 0, "ok",
        Json { { "payload_id", p["payload_id"] }, { "accepted", p["events"].size() }, { "batch_seq", p.value("batch_seq", 0) } } };
}

} // namespace

void TelemetryOperations::install(OperationRegistry& registry, const SessionRegistry& sessions)
{
    registry.add("client.telemetry.ingest",
        Operation { { kTelemetry }, true, sessions.guarded([](OperationContext& ctx, const DevSession&) { return ingest(ctx); }) });
    registry.add("client.telemetry.preauth", Operation { { kTelemetry }, false, [](OperationContext& ctx) { return ingest(ctx); } });
}

} // namespace devservice
