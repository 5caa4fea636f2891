#pragma once

// The client's API stack (tether, encrypted HTTP, client mutations, query client, facade)
// built the way the application builds it, over fakes of the neighbours that hold what the
// service double handed out for one device's session.

#include "app/api/airport_service.h"
#include "app/api/client_mutation_executor.h"
#include "app/api/middleware_manager.h"
#include "app/api/query_client.h"
#include "app/api/request_scope.h"
#include "app/api/tarn_v2_api.h"
#include "app/transport/encrypted_http.h"
#include "app/transport/secure_socket_context_provider.h"
#include "app/transport/socket_connector.h"
#include "app/transport/tether_client.h"
#include "tests/support/dev_service_process.h"
#include "tests/support/fake_device_ids.h"
#include "tests/support/fake_key_manager.h"
#include "tests/support/fake_provider_core.h"
#include "tests/support/fake_secure_storage.h"
#include "tests/support/fake_session_cache.h"

#include <memory>

class TelemetryClient {
public:
    // Opens a session for device and bootstraps against the service; ok() says whether it did.
    TelemetryClient(DevServiceProcess& service, const QString& device);
    ~TelemetryClient();

    bool ok() const { return m_ok; }
    TarnV2Api& api() { return *m_api; }
    const Json& session() const { return m_session; }

private:
    SecureSocketContextProvider m_roots;
    std::unique_ptr<SocketConnector> m_connector;
    std::unique_ptr<TetherClient> m_tether;
    FakeKeyManager m_keys;
    FakeSecureStorage m_storage;
    FakeSessionCache m_sessions;
    FakeDeviceIds m_deviceIds;
    FakeProviderCore m_core;
    MiddlewareManager m_middleware;
    RequestScope m_scope;
    std::unique_ptr<AirportService> m_airport;
    std::unique_ptr<EncryptedHttp> m_http;
    std::unique_ptr<ClientMutationExecutor> m_mutations;
    std::unique_ptr<QueryClient> m_query;
    std::unique_ptr<TarnV2Api> m_api;
    Json m_session;
    bool m_ok = false;
};
