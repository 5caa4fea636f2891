#pragma once

// The device operations over the service API client: "device.register", "device.heartbeat"
// and "device.list" through TarnV2Api, "device.remove" through the query client. The query
// layer's refusals become DeviceServiceError, telling a code of the service's authenticated
// reply from an unverified one and from the outer device-limit refusal.
//
// Threads: main thread.

#include "app/identity/device_queries.h"

class QueryClient;
class TarnV2Api;

class TarnDeviceQueries final : public DeviceQueries {
public:
    TarnDeviceQueries(TarnV2Api& api, QueryClient& query);

    QCoro::Task<Json> registerDevice(Json params, Accepted accepted) override;
    QCoro::Task<Json> heartbeat(Json params) override;
    QCoro::Task<Json> listDevices(Json params) override;
    QCoro::Task<Json> removeDevice(Json params, Accepted accepted) override;

private:
    TarnV2Api& m_api;
    QueryClient& m_query;
};
