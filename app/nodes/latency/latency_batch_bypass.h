#pragma once

// While a TUN runs, the addresses a latency batch contacts are let past it for the duration
// of one step of the batch, on the core service's latency-batch bypass set.
//
// Threads: main thread.

#include "app/runtime/future.h"

#include <QString>
#include <QStringList>

#include <functional>

class KilnCoreService;

struct LatencyBatchBypassPorts {
    // The addresses that may enter the TUN bypass, for the given reason.
    std::function<QStringList(const QStringList& addresses, const QString& reason)> filterBypassIps;
    // Applies the bypass set, latency-batch extras included.
    std::function<Future<void>(const QString& reason)> reconcileTunBypass;
};

class LatencyBatchBypass {
public:
    LatencyBatchBypass(KilnCoreService& core, LatencyBatchBypassPorts ports);

    // Runs action with addresses added to the bypass (only with native TUN active), and takes
    // them out again however the action ends; the action's failure passes on.
    Future<void> extend(const QStringList& addresses, std::function<Future<void>()> action);

private:
    KilnCoreService& m_core;
    LatencyBatchBypassPorts m_ports;
};
