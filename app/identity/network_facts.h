#pragma once

#include "app/runtime/json.h"

#include <QString>

#include <optional>

// The network facts a heartbeat carries. This platform never reports an IP address.
struct NetworkFacts {
    std::optional<QString> networkType;
    std::optional<QString> ipAddress;

    // "network_type" and "ip_address", each only when non-empty.
    Json toJson() const
    {
        Json out = Json::object();
        if (networkType && !networkType->isEmpty())
            out["network_type"] = ::toJson(*networkType);
        if (ipAddress && !ipAddress->isEmpty())
            out["ip_address"] = ::toJson(*ipAddress);
        return out;
    }
};
