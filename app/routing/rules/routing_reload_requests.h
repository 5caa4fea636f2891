#pragma once

// Pushes edited rules into the running core without reconnecting. Requests that arrive
// while a reload runs cost one more reload in all, not one each.
//
// Threads: main thread only.

#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <optional>

// What pushing edited rules into a running connection achieved.
enum class RoutingRulesApplyOutcome { applied, deferredUntilReconnect, notConnected };
// "RoutingRulesApplyOutcome.applied" and so on.
QString outcomeName(RoutingRulesApplyOutcome outcome);

// Must outlive the loop it runs (it belongs to a process-wide service).
class RoutingReloadRequests {
public:
    // reloadOnce: one routing-only hot reload in the core; true when the core took it.
    explicit RoutingReloadRequests(std::function<Future<bool>()> reloadOnce);

    // The running loop's result, or a new loop's; true when the last reload was applied.
    Future<bool> request();
    bool running() const { return m_loop.has_value(); }

private:
    QCoro::Task<bool> loop();

    std::function<Future<bool>()> m_reloadOnce;
    bool m_requested = false;
    std::optional<Future<bool>> m_loop;
};
