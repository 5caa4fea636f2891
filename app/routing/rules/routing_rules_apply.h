#pragma once

// Pushes edited rules into a running connection without reconnecting, through the core
// service's routing reload (which folds requests that arrive during a reload into one more).
//
// Threads: main thread.

#include "app/runtime/future.h"

#include <QString>

#include <functional>

// What pushing edited rules into a running connection achieved.
enum class RoutingRulesApplyOutcome { applied, deferredUntilReconnect, notConnected };
// "RoutingRulesApplyOutcome.applied" and so on.
QString outcomeName(RoutingRulesApplyOutcome outcome);

class RoutingRulesApply {
public:
    // tunnelConnected: whether a tunnel is up; requestReload: the core's routing reload, true
    // when the running core took it.
    RoutingRulesApply(std::function<bool()> tunnelConnected, std::function<Future<bool>()> requestReload);
    // Over KilnCoreService: its connected flag and applyRoutingUpdate.
    static RoutingRulesApply& instance();

    // notConnected without a tunnel; otherwise applied or deferredUntilReconnect by the
    // reload's answer (a failed reload counts as not taken).
    Future<RoutingRulesApplyOutcome> applyLocalRoutingRules();
    // Whether a tunnel is up now.
    bool tunnelConnected() const { return m_tunnelConnected(); }

private:
    std::function<bool()> m_tunnelConnected;
    std::function<Future<bool>()> m_requestReload;
};
