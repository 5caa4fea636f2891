#include "app/egress/entry_probe_report.h"

Json EntryProbeReport::toJson() const
{
    Json j = Json::object();
    j["host"] = ::toJson(host);
    j["pool_id"] = ::toJson(pool);
    j["addr"] = ::toJson(addr);
    j["port"] = port;
    j["success"] = success;
    j["rtt_ms"] = rttMs ? Json(*rttMs) : Json(nullptr);
    j["error_code"] = errorCode ? ::toJson(*errorCode) : Json(nullptr);
    j["selected"] = selected;
    j["sampled_at"] = sampledAtSeconds;
    j["client_region"] = nullptr;
    j["loss_ppm"] = nullptr;
    if (diagnostic)
        j["diagnostic"] = *diagnostic;
    return j;
}
