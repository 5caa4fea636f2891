#include "app/egress/lane_split.h"

#include "app/egress/entry_node_mapping.h"

std::optional<LaneSplitCapability> LaneSplitCapability::parse(const std::optional<Json>& capabilities)
{
    if (!capabilities || !capabilities->is_object())
        return std::nullopt;
    const auto block = capabilities->find("lane_split");
    if (block == capabilities->end() || !block->is_object())
        return std::nullopt;
    const auto schema = block->find("schema_version");
    if (schema == block->end() || !schema->is_number_integer() || schema->get<qint64>() != 1)
        return std::nullopt;
    LaneSplitCapability capability;
    if (const auto abi = block->find("android_jni_abi"); abi != block->end() && abi->is_number_integer())
        capability.abi = int(abi->get<qint64>());
    if (const auto tag = block->find("installed_proxy_tag"); tag != block->end() && tag->is_string() && !tag->get<std::string>().empty())
        capability.installedProxyTag = toQString(tag->get<std::string>());
    if (capability.installedProxyTag != QLatin1String("proxy"))
        return std::nullopt;
    return capability;
}

QString LaneSplitCapability::text() const
{
    return QStringLiteral("LaneSplitCapability(schema=1, abi=%1, installedProxyTag=%2)").arg(abi).arg(installedProxyTag);
}

bool isSplittableProtocol(const QString& protocol)
{
    static const QStringList splittable { QStringLiteral("vmess"), QStringLiteral("trojan"), QStringLiteral("vless"),
        QStringLiteral("shadowsocks"), QStringLiteral("hysteria2"), QStringLiteral("anytls"), QStringLiteral("umbrine"),
        QStringLiteral("vantrel") };
    return splittable.contains(protocol);
}

LaneSplitDecision decideLaneSplit(const LaneBypassTest& tunBypassTest, bool chainExitActive,
    const std::optional<LaneSplitCapability>& capability, bool libraryLoaded, const ServerNode& node,
    const RoutingCapability& routingCapability, const EntryPoolSplitState& poolPlan, const LaneDecisionRecorder& record)
{
    const std::optional<QString>& pool = poolPlan.poolId;
    Json details = Json::object();
    details["lane_split_schema"] = capability.has_value();
    details["jni_abi"] = capability ? Json(capability->abi) : Json("-");
    auto refuse = [&](const QString& reason, bool withDetails) {
        if (record)
            record(reason, pool, withDetails ? details : Json::object());
        return LaneSplitDecision { std::nullopt, std::nullopt, reason };
    };
    if (poolPlan.reason != QStringLiteral("split_ready")) {
        if (poolPlan.reason && record)
            record(*poolPlan.reason, pool, Json::object());
        return LaneSplitDecision { std::nullopt, std::nullopt, poolPlan.reason };
    }
    if (chainExitActive)
        return refuse(QStringLiteral("disabled_chain"), false);
    if (!isSplittableProtocol(node.protocol()))
        return refuse(QStringLiteral("disabled_protocol"), false);
    if (routingCapability == RoutingCapability {})
        return refuse(QStringLiteral("disabled_routing_capability"), false);
    if (!capability)
        return refuse(QStringLiteral("disabled_lane_capability"), true);
    if (!libraryLoaded)
        return refuse(QStringLiteral("lane_capability_inconsistent"), true);
    if (!poolPlan.dedicated || !poolPlan.publicMember)
        return refuse(QStringLiteral("builder_inputs_inconsistent"), true);
    const ServerNode dedicatedNode = nodeAtEntry(node, *poolPlan.dedicated);
    const ServerNode publicNode = nodeAtEntry(node, *poolPlan.publicMember);
    if (dedicatedNode.server() == publicNode.server() && dedicatedNode.port() == publicNode.port())
        return refuse(QStringLiteral("disabled_same_address"), true);
    if (tunBypassTest && !tunBypassTest(publicNode))
        return refuse(QStringLiteral("disabled_tun_bypass"), true);
    if (record)
        record(QStringLiteral("split_on"), pool, details);
    return LaneSplitDecision { dedicatedNode, LaneSplitPlan { publicNode, poolPlan.laneRules, pool }, QStringLiteral("split_on") };
}

void LaneSplitState::update(const ServerNode& dedicatedNode, const ServerNode& requestedNode, const std::optional<QString>& poolId,
    bool splitOn, const std::optional<LaneSplitPlan>& plan)
{
    if (splitOn && plan && isActive() && poolId && poolId == m_poolId) {
        m_requestedNode = requestedNode;
        m_plan = plan;
        setLaneNodes(dedicatedNode, plan->node);
        return;
    }
    clear();
    if (!plan)
        return;
    m_plan = plan;
    m_poolId = poolId;
    m_requestedNode = requestedNode;
    m_dedicatedNode = dedicatedNode;
    if (splitOn && poolId)
        m_active = m_pool.activateLaneSplit(requestedNode, dedicatedNode, plan->node);
}

void LaneSplitState::setLaneNodes(const ServerNode& dedicatedNode, const ServerNode& publicNode)
{
    if (!m_plan)
        return;
    m_dedicatedNode = dedicatedNode;
    m_plan->node = publicNode;
}

void LaneSplitState::clear()
{
    const std::optional<QString> pool = m_poolId;
    m_plan.reset();
    m_poolId.reset();
    m_requestedNode.reset();
    m_dedicatedNode.reset();
    m_active = false;
    if (pool)
        m_pool.forgetPool(*pool);
}
