/*
 * Declares the route set that turns HTTP requests into document replies, key issues and dispatched
 * operations over one shared ServiceState.
 */
#pragma once

// The service's HTTPS API: public documents, the encrypted query routes and key delivery.

#include <httplib.h>

#include "devservice/exchange.h"
#include "devservice/operation_registry.h"
#include "devservice/public_documents.h"
#include "devservice/service_state.h"

namespace devservice {

// Each path is served by POST and is also the string looked up in an operation's own routes, so
// both must be spelt alike.
inline constexpr const char* kEncryptedRoutes[]
    = { "/api/v3/client/query", "/api/v3/client/pre-auth/query", "/api/v3/client/telemetry", "/api/v3/client/crash-report" };

class ApiRoutes {
public:
    ApiRoutes(ServiceState& state, PublicDocuments& documents, const OperationRegistry& registry);

    void install(httplib::Server& server);

private:
    void bootstrap(Exchange& ex);
    void transportDocument(Exchange& ex, const std::string& tenant);
    void encrypted(Exchange& ex, const std::string& route);
    void keyOperation(Exchange& ex, bool refresh);

    ServiceState& state_;
    PublicDocuments& documents_;
    const OperationRegistry& registry_;
};

} // namespace devservice
