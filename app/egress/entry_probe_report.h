#pragma once

// One sample of the entry pool's evidence for the service ("entry.probe"): a connect
// failure, an address confirmed in long use ("engaged"), or a failback probe.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

struct EntryProbeReport {
    QString host; // the hosts key that mapped the node
    QString pool; // the pool key the sample is about
    QString addr;
    qint64 port = 0; // the member's port, or the node's origin port for 0
    bool success = false;
    std::optional<qint64> rttMs;
    std::optional<QString> errorCode;
    bool selected = false; // about the address in use (not a failback probe)
    qint64 sampledAtSeconds = 0;
    std::optional<Json> diagnostic;

    Json toJson() const;
};

// The address last seen in use for a pool key.
struct EntryEngagement {
    QString dial; // addr ":" port
    qint64 sinceMs = 0;
    bool reported = false;
};
