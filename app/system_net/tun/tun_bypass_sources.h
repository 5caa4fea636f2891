#pragma once

// Where the TUN bypass addresses come from: resolvers (the client's own, the system's,
// DNS over HTTPS), the control-plane hosts (middleware, API domains, the built-in backend
// origins, the signed transport document's REALITY entries) with their change
// notifications, and the DNS server lists.
//
// Threads: main thread. A source that fails throws (or fails its Future); the callers
// turn that into empty results.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <QStringList>

#include <functional>
#include <optional>

class TunBypassSources {
public:
    enum class ControlPlane { middleware, apiDomain, apiTransport };

    virtual ~TunBypassSources() = default;

    // NameResolverService.resolve: the host's addresses (a literal comes back unchanged).
    virtual Future<QStringList> resolveWithClient(const QString& host) = 0;
    // The operating system's resolver, any family.
    virtual Future<QStringList> resolveWithSystem(const QString& host) = 0;
    // DNS over HTTPS within the limit (non-positive: empty at once).
    virtual Future<QStringList> resolveWithDoh(const QString& host, Duration limit) = 0;

    virtual QString middlewareCurrentUrl() = 0;
    virtual QString apiDomainCurrent() = 0;
    virtual QStringList defaultBackendOrigins() = 0;
    virtual QStringList middlewareNodeAddresses() = 0;
    virtual QStringList apiDomainNodeAddresses() = 0;
    // The signed transport document (shared load), or none.
    virtual Future<std::optional<Json>> apiTransportDocument() = 0;

    // Registers a change listener; throws when it cannot. The id removes it again.
    virtual int addChangeListener(ControlPlane source, std::function<void()> listener) = 0;
    virtual void removeChangeListener(ControlPlane source, int id) = 0;

    virtual QStringList customDnsServers() = 0;
    virtual QStringList airportDnsServers() = 0;
};
