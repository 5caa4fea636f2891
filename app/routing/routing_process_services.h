#pragma once

// The process's routing-rules pack and rule-set services, built once with the neighbours the
// client has today: the real preferences, application-support directory, HTTP client and
// core access, and for the session and the service client what a signed-out client without
// them sees (the built-in tenant, no account, no token, no service calls). So the pack and the
// rule sets kept on disk are served to connects, and nothing is fetched.
//
// Threads: main thread.

#include <memory>

class GeoCapability;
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
