#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// One known middleware base URL and its health as the failover reports it.
struct MiddlewareNode {
    QString url; // normalised; the node's identity
    int latencyMs = -1; // -1: not measured, or unhealthy
    std::optional<QDateTime> lastCheck; // last counted failure
    std::optional<QDateTime> lastSuccess;
    bool isHealthy = true;
    int failCount = 0;
};
