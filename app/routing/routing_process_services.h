#pragma once

// The process's routing-rules pack and rule-set services, built once over the client's own
// neighbours: the request scope and session cache for the account, the query client and the
// API facade for the service calls, the configuration's trusted origin with the device and
// key managers for the blob downloads, the preferences file and the application-support
// directory. A forced pack refresh follows a default-group switch.
//
// Threads: main thread.

#include <memory>

class RoutingRules;
class RuleSubscriptions;

class RoutingProcessServices {
public:
    // Builds the services on first use and installs them as RoutingRules::instance() and
    // RuleSubscriptions::instance().
    static RoutingProcessServices& ensureInstalled();

    RoutingRules& rules() const;
    RuleSubscriptions& subscriptions() const;

    ~RoutingProcessServices();
    RoutingProcessServices(const RoutingProcessServices&) = delete;
    RoutingProcessServices& operator=(const RoutingProcessServices&) = delete;

private:
    RoutingProcessServices();

    struct Parts;
    std::unique_ptr<Parts> m_parts;
};
