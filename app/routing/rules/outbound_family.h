#pragma once

// The core's report of which outbounds carry TCP and UDP, with a warning when no proxy
// outbound carries UDP.
//
// Threads: main thread only. updated is emitted synchronously by refresh().

#include "app/routing/rules/geo_core_access.h"

#include <QList>
#include <QObject>
#include <QString>

struct OutboundFamilyEntry {
    QString tag; // trimmed
    bool supportsUdp = false;
    QString kind; // trimmed, lower-case
};

struct OutboundFamilySnapshot {
    int tcp = 0;
    int udp = 0;
    int meta = 0; // reported by the core, kept without use
    QList<OutboundFamilyEntry> entries;
    bool hasByTag = true;

    bool hasProxy() const;
    bool hasUdpProxy() const;
    // Throws RuleFormatError for a present section or field of the wrong type.
    static OutboundFamilySnapshot fromCapabilities(const Json* capabilities);
};

class OutboundFamily : public QObject {
    Q_OBJECT
public:
    explicit OutboundFamily(GeoCoreAccess& core);
    static OutboundFamily& instance();

    // Reads the capabilities straight from the core, publishes and returns the snapshot.
    // Throws RuleFormatError for a malformed "outbound_family"; the caller logs it.
    OutboundFamilySnapshot refresh();
    const OutboundFamilySnapshot& latest() const { return m_latest; }

signals:
    void updated(const OutboundFamilySnapshot& snapshot);

private:
    GeoCoreAccess& m_core;
    OutboundFamilySnapshot m_latest;
};
