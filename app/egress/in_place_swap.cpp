#include "app/egress/in_place_swap.h"

#include "app/egress/lane_swap_request.h"
#include "app/log/secure_logger.h"
#include "app/runtime/exception_type_name.h"
#include "app/system_net/tun/tun_bypass_filters.h"

#include <QStringList>

bool supportsRulePreservingSwap(const std::optional<Json>& capabilities)
{
    if (!capabilities || !capabilities->is_object())
        return false;
    const auto block = capabilities->find("rule_preserving_outbound_swap");
    if (block == capabilities->end() || !block->is_object())
        return false;
    const auto schema = block->find("schema_version");
    if (schema == block->end() || !schema->is_number_integer() || schema->get<qint64>() != 1)
        return false;
    for (const char* key : { "preserves_routing", "preserves_existing_flows", "connection_session_id" }) {
        const auto flag = block->find(key);
        if (flag == block->end() || !flag->is_boolean() || !flag->get<bool>())
            return false;
    }
    return true;
}

Json configSkeleton(const Json& config)
{
    if (!config.is_object())
        throw LaneStateError(QStringLiteral("full config is not an object"));
    Json copy = config;
    copy.erase("O");
    copy.erase("R");
    if (auto it = copy.find("observability"); it != copy.end() && it->is_object()) {
        it->erase("connection_session_id");
        if (it->empty())
            copy.erase("observability");
    }
    for (const char* key : { "h2_profiles", "tls_clienthello_specs" })
        if (auto it = copy.find(key); it != copy.end() && it->is_object())
            it->erase("version");
    return copy;
}

bool sameConfigApartFromLanes(const QString& running, const QString& candidate)
{
    try {
        const Json a = parseJsonOrThrow(running.toStdString());
        const Json b = parseJsonOrThrow(candidate.toStdString());
        return compactJson(configSkeleton(a)) == compactJson(configSkeleton(b));
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] lane full-config comparison failed: ") + exceptionTypeName(std::current_exception()));
        return false;
    }
}

QString routingReloadPayload(const Json& routing)
{
    Json payload = Json::object();
    payload["R"] = routing;
    return compactJsonText(payload);
}

std::optional<TunBypassPlan> planTunBypass(const std::optional<QSet<QString>>& current, const QStringList& targets)
{
    if (!current)
        return std::nullopt;
    QSet<QString> wanted;
    for (const QString& target : targets)
        if (!target.trimmed().isEmpty())
            wanted.insert(target.trimmed());
    if (wanted.isEmpty())
        return std::nullopt;
    TunBypassPlan plan;
    plan.total = *current | wanted;
    plan.additions = plan.total - *current;
    return plan;
}

bool lanePlanningBypassFilter(const ServerNode& node, const QString& purpose)
{
    const QString server = node.server().trimmed();
    if (TunBypassFilters::isCoveredByPrivateBypass(server))
        return true;
    return TunBypassFilters::filterBypassIps({ server }, purpose).contains(server);
}
