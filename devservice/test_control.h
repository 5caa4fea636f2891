#pragma once

// The test-control API on its own loopback port (plain HTTP): fault rules, key expiry and
// revocation, the clock offset, DoH records and the log of received requests.

#include <httplib.h>

#include "devservice/demo_data.h"
#include "devservice/public_documents.h"
#include "devservice/service_state.h"

namespace devservice {

class TestControl {
public:
    TestControl(ServiceState& state, PublicDocuments& documents, const DemoData& demo)
        : state_(state)
        , documents_(documents)
        , demo_(demo)
    {
    }
    void install(httplib::Server& server);

private:
    ServiceState& state_;
    PublicDocuments& documents_;
    const DemoData& demo_;
};

} // namespace devservice
