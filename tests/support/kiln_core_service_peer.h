#pragma once

// Arranges core-service states that no operation of this build reaches: fields kept for the
// entry pool, the lanes, the TUN bypass and the multi-path poll, whose owners set them. Every
// state an operation can reach is arranged through that operation instead.

#include "app/core/kiln_core_service.h"

class KilnCoreServicePeer {
public:
    explicit KilnCoreServicePeer(KilnCoreService& service)
        : m_s(service)
    {
    }

    void setCurrentNodeKey(const QString& key) { m_s.m_connection.currentNodeKey = key; }
    void setActiveOutboundTag(const QString& tag) { m_s.m_connection.activeOutboundTag = tag; }
    // A session the client believes connected whose node is gone.
    void forgetCurrentNode() { m_s.m_connection.currentNode.reset(); }
    void setTunBypassSet(const QSet<QString>& addresses) { m_s.m_network.tunBypassSet = addresses; }
    void setExpeditedProbeReason(const QString& reason) { m_s.m_monitors.expeditedProbeReason = reason; }
    void setMirelFailures(int failures) { m_s.m_monitors.mirelFailures = failures; }
    void pinLane(const QString& pool, const QString& host, int port) { m_s.m_lanes.lanePins.insert(pool, { host, port }); }
    // What the start-up egress recovery records once it completed.
    void completeStartupRecovery(qint64 sessionGeneration, const QString& airportId)
    {
        m_s.m_lanes.startupRecoveryComplete = true;
        m_s.m_lanes.startupRecoverySessionGeneration = sessionGeneration;
        m_s.m_lanes.startupRecoveryAirportId = airportId;
    }
    void setStartupRecoveryAirportId(const QString& airportId) { m_s.m_lanes.startupRecoveryAirportId = airportId; }

private:
    KilnCoreService& m_s;
};
