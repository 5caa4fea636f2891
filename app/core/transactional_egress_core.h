#pragma once

// The transactional egress calls of the core, one operation per export, for the egress
// journal that arms, switches, acknowledges and recovers durable node switches. Each call
// runs in a worker; errors travel inside the JSON replies (EgressManagementResponse).
//
// Threads: main thread; Futures complete there.

#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <QString>

#include <optional>

class KilnFfiBindings;

class TransactionalEgressCore {
public:
    explicit TransactionalEgressCore(KilnFfiBindings& bindings)
        : m_bindings(bindings)
    {
    }

    // None when the core does not support transactional egress.
    Future<std::optional<Json>> configure(const QString& requestJson);
    Future<std::optional<Json>> identity(const QString& requestJson);
    Future<std::optional<Json>> arm(const QString& requestJson);
    Future<std::optional<Json>> switchEgress(const QString& requestJson);
    Future<std::optional<Json>> ack(const QString& requestJson);
    Future<std::optional<Json>> recovery();
    // zyn_transactional_egress_connection_session_v1 is bound and answers 1.
    bool connectionSessionSupported() const;

private:
    KilnFfiBindings& m_bindings;
};
