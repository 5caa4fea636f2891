#pragma once

// One entry address of a pool, as the entry pool document lists it.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

struct EntryCandidate {
    QString addr; // 1 to 64 characters
    int port = 0; // 0 to 65535; 0 means the node's origin port
    qint64 priority = 0; // higher is preferred
    bool probeOnly = false; // a canary: probed and reported, never chosen

    // None for an address object that breaks a rule.
    static std::optional<EntryCandidate> fromJson(const Json& value);
    // addr "|" port: what failure sets, success counts and the current address use.
    QString key() const { return addr + QLatin1Char('|') + QString::number(port); }
    // "EntryCandidate(addr:port,p=priority[,canary])"
    QString text() const;

    bool operator==(const EntryCandidate&) const = default;
};
