#pragma once

// The service API client as the application builds it (tenant configuration, encrypted
// requests, mutations, queries, the API facade), pointed at a DevServiceProcess and signed in
// as one device through the double's test control. Neighbours are fakes holding what the
// double handed out.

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
#include "tests/support/fake_device_ids.h"
#include "tests/support/fake_key_manager.h"
#include "tests/support/fake_provider_core.h"
#include "tests/support/fake_secure_storage.h"
#include "tests/support/fake_session_cache.h"

#include <memory>

class DevServiceProcess;

class DevServiceApiClient {
public:
    // Opens a session for device on the service; call bootstrap() before the first query.
    // accountOwner empty: the seeded account.
    DevServiceApiClient(const DevServiceProcess& service, const QString& device, const QString& accountOwner = {});
    ~DevServiceApiClient();

    bool signedIn() const { return keys.token && !keys.token->isEmpty(); }
    // The tenant's configuration from the service's origins; true when it loaded.
    bool bootstrap();
    TarnV2Api& api() { return *m_api; }
    // The subscription source the node service reads: "user.sub"'s raw document, prefixed.
    QCoro::Task<QString> rawSubscriptionSource(bool force);
    QueryClient& query() { return *m_query; }
    AirportService& airport() { return *m_airport; }
    RequestScope& scope() { return m_scope; }

    FakeKeyManager keys;
    FakeSecureStorage storage;
    FakeSessionCache sessions;
    FakeDeviceIds deviceIds;
    FakeProviderCore core;

private:
    SecureSocketContextProvider m_roots;
    MiddlewareManager m_middleware;
    RequestScope m_scope;
    std::unique_ptr<SocketConnector> m_connector;
    std::unique_ptr<TetherClient> m_tether;
    std::unique_ptr<AirportService> m_airport;
    std::unique_ptr<EncryptedHttp> m_http;
    std::unique_ptr<ClientMutationExecutor> m_mutations;
    std::unique_ptr<QueryClient> m_query;
    std::unique_ptr<TarnV2Api> m_api;
};
