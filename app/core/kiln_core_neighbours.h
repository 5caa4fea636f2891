#pragma once

// Everything the core service reaches outside its own subsystem, handed in at
// construction so tests build the service over fakes. The process's neighbours are wired
// at start-up (processKilnCoreNeighbours).

#include "app/core/core_connection_port.h"
#include "app/core/core_diagnostics_port.h"
#include "app/core/core_egress_port.h"
#include "app/core/core_network_port.h"
#include "app/core/core_routing_port.h"
#include "app/core/core_session_port.h"

#include <QString>

#include <memory>

class KilnFfiBindings;
class ProcessMemory;
class SecureLogger;
class SettingsService;

struct KilnCorePaths {
    QString executableDir;
    QString appDataDir; // the application-support directory
    QString workingDir;
    QString tempDir;

    static KilnCorePaths forProcess();
};

struct KilnCoreNeighbours {
    KilnFfiBindings* bindings = nullptr;
    SettingsService* settings = nullptr;
    SecureLogger* secureLogger = nullptr;
    const ProcessMemory* memory = nullptr;
    KilnCorePaths paths;
    std::shared_ptr<CoreConnectionPort> connection;
    std::shared_ptr<CoreNetworkPort> network;
    std::shared_ptr<CoreEgressPort> egress;
    std::shared_ptr<CoreRoutingPort> routing;
    std::shared_ptr<CoreDiagnosticsPort> diagnostics;
    std::shared_ptr<CoreSessionPort> session;
};
