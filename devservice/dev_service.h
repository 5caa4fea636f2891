#pragma once

// The whole double: the HTTPS API port, the DoH port and the test-control port, with the
// files a client's developer configuration and the demo read from the state directory.

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "devservice/api_client_control.h"
#include "devservice/api_routes.h"
#include "devservice/auth_operations.h"
#include "devservice/bundle_operations.h"
#include "devservice/crash_operations.h"
#include "devservice/cs_operations.h"
#include "devservice/debug_access_operations.h"
#include "devservice/demo_data.h"
#include "devservice/doh_routes.h"
#include "devservice/entitlement_operations.h"
#include "devservice/entry_operations.h"
#include "devservice/exchange.h"
#include "devservice/invite_operations.h"
#include "devservice/middleware_origins.h"
#include "devservice/mirel_operations.h"
#include "devservice/notice_operations.h"
#include "devservice/operation_registry.h"
#include "devservice/order_operations.h"
#include "devservice/origin_faults.h"
#include "devservice/port_reservation.h"
#include "devservice/public_documents.h"
#include "devservice/qr_operations.h"
#include "devservice/rule_service.h"
#include "devservice/service_state.h"
#include "devservice/session_registry.h"
#include "devservice/subscription_feed.h"
#include "devservice/telemetry_operations.h"
#include "devservice/test_control.h"
#include "devservice/tls_identity.h"
#include "devservice/update_operations.h"

namespace devservice {

struct DevServiceOptions {
    std::filesystem::path stateDir;
    int apiPort = 0; // 0: pick a free port
    int dohPort = 0;
    int controlPort = 0;
    int shadowsocksPort = 0; // 0: a port devservice reserves for the demo node (see PortReservation)
    int trojanPort = 0;
    uint64_t seed = 1;
    std::string airportId = "AIRPORT_3B71E9D04A62";
    std::string demoPassword = "velmora-demo";
    int64_t keyLifetimeSeconds = 86400;
    bool transportEnabled = false;
    // Further origins of the API on their own ports, beside the API port.
    int middlewareOrigins = 2;
    // When set: the demo account and nodes are read from this file when it holds them,
    // otherwise the seeded ones are written to it.
    std::filesystem::path stateFile;
};

class DevService {
public:
    explicit DevService(DevServiceOptions options);
    ~DevService(); // stops the servers and joins their threads

    // Binds all ports, writes the state files and starts serving. Throws when a port is taken.
    void start();
    void stop();

    int apiPort() const { return apiPort_; }
    int dohPort() const { return dohPort_; }
    int controlPort() const { return controlPort_; }
    std::string apiOrigin() const { return "https://127.0.0.1:" + std::to_string(apiPort_); }
    // The API origin followed by the middleware origins.
    std::vector<std::string> apiOrigins() const;
    std::filesystem::path caFile() const { return options_.stateDir / "ca.pem"; }
    std::filesystem::path transportKeyFile() const { return options_.stateDir / "transport_public_key.b64"; }
    // One "export NAME=value" line per variable of the client's developer configuration.
    std::string environmentLines() const;

    ServiceState& state() { return *state_; }
    const ServiceState& state() const { return *state_; }
    OperationRegistry& registry() { return registry_; }
    SessionRegistry& sessions() { return *sessions_; }
    const DemoData& demo() const { return *demo_; }

private:
    void writeStateFiles();

    DevServiceOptions options_;
    std::unique_ptr<ServiceState> state_;
    OperationRegistry registry_;
    std::unique_ptr<TlsIdentity> tls_;
    std::unique_ptr<PublicDocuments> documents_;
    std::unique_ptr<DemoData> demo_;
    std::unique_ptr<httplib::SSLServer> api_;
    std::unique_ptr<httplib::SSLServer> doh_;
    std::unique_ptr<httplib::Server> control_;
    std::unique_ptr<ApiRoutes> apiRoutes_;
    std::unique_ptr<DohRoutes> dohRoutes_;
    std::unique_ptr<TestControl> testControl_;
    std::unique_ptr<SessionRegistry> sessions_;
    std::unique_ptr<OriginFaults> originFaults_;
    std::unique_ptr<MiddlewareOrigins> middleware_;
    std::unique_ptr<ApiClientControl> apiClientControl_;
    std::unique_ptr<SubscriptionFeed> subscriptionFeed_;
    std::unique_ptr<EntitlementOperations> entitlements_;
    std::unique_ptr<MirelOperations> mirel_;
    std::unique_ptr<BundleOperations> bundles_;
    std::unique_ptr<EntryOperations> entries_;
    // The demo shadowsocks node's entry pool: one ss-server per entry port.
    std::vector<std::unique_ptr<PortReservation>> entryHolds_;
    std::unique_ptr<OrderOperations> orders_;
    std::unique_ptr<UpdateOperations> updates_;
    std::unique_ptr<RuleService> rules_;
    std::unique_ptr<AuthOperations> auth_;
    std::unique_ptr<TelemetryOperations> telemetry_;
    std::unique_ptr<CrashOperations> crashes_;
    std::unique_ptr<CsOperations> cs_;
    std::unique_ptr<InviteOperations> invites_;
    std::unique_ptr<NoticeOperations> notices_;
    std::unique_ptr<DebugAccessOperations> debugAccess_;
    std::unique_ptr<QrOperations> qr_;
    std::unique_ptr<PortReservation> shadowsocksHold_, trojanHold_;
    std::thread apiThread_, dohThread_, controlThread_;
    int apiPort_ = 0, dohPort_ = 0, controlPort_ = 0;
};

} // namespace devservice
