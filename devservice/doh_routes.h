#pragma once

// DNS over HTTPS in the JSON form: GET /dns-query?name=<host>&type=1|28.

#include <httplib.h>

#include "devservice/service_state.h"

namespace devservice {

class DohRoutes {
public:
    explicit DohRoutes(ServiceState& state)
        : state_(state)
    {
    }
    void install(httplib::Server& server);

    static std::string normalizeHost(std::string host);

private:
    ServiceState& state_;
};

} // namespace devservice
