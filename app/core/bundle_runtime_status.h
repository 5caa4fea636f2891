#pragma once

// The core's bundle runtime status as one immutable value. The bundle runtime publishes a
// new status only when it is unequal to the current one, so equality decides when its
// listeners wake.

#include "app/core/flow_persona_status.h"
#include "app/core/kill_switch_policy.h"
#include "app/core/packet_template_status.h"
#include "app/core/protocol_template_status.h"
#include "app/core/scenario_policy_status.h"

#include <QList>

struct BundleRuntimeStatus {
    bool running = false;
    QString activeBundleId;
    bool lkgLoaded = false;
    qint64 lkgAgeSeconds = 0;
    bool legacyFallback = false;
    bool killSwitchEngaged = false;
    qint64 lastActivationTimestamp = 0;
    QString lastActivationResult = QStringLiteral("None");
    std::optional<KillSwitchPolicy> killSwitchPolicy;
    QList<ProtocolTemplateStatus> protocolTemplates;
    QList<PacketTemplateStatus> packetTemplates;
    QList<FlowPersonaStatus> flowPersonas;
    QList<ScenarioPolicyStatus> scenarioPolicies;

    bool operator==(const BundleRuntimeStatus&) const = default;
    size_t hash() const;
    static BundleRuntimeStatus fromJson(const Json& doc);
};
