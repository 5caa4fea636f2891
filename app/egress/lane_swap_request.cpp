#include "app/egress/lane_swap_request.h"

#include "app/runtime/json_readers.h"

#include <QSet>

QString installedOutboundTag(const QString& tag)
{
    if (tag == QLatin1String("p0"))
        return QStringLiteral("proxy");
    if (tag == QLatin1String("d0"))
        return QStringLiteral("direct");
    if (tag == QLatin1String("x0"))
        return QStringLiteral("block");
    return tag;
}

QString buildLaneSwapRequest(const Json& outbounds, bool terminateDisplaced, const std::optional<QString>& connectionSessionId)
{
    if (!outbounds.is_array() || outbounds.empty() || outbounds.size() > 4)
        throw LaneStateError(QStringLiteral("lane swap requires 1 to 4 outbounds"));
    Json list = Json::array();
    QSet<QString> seen;
    for (const Json& outbound : outbounds) {
        const auto tag = outbound.is_object() ? outbound.find("t") : outbound.end();
        if (!outbound.is_object() || tag == outbound.end() || !tag->is_string() || toQString(tag->get<std::string>()).trimmed().isEmpty())
            throw LaneStateError(QStringLiteral("lane swap outbound is missing an explicit tag"));
        if (outbound.contains("connection_session_id"))
            throw LaneStateError(QStringLiteral("connection_session_id belongs at the lane swap request top level"));
        const QString installed = installedOutboundTag(toQString(tag->get<std::string>()));
        if (seen.contains(installed))
            throw LaneStateError(QStringLiteral("lane swap has duplicate installed tag: ") + installed);
        seen.insert(installed);
        list.push_back(outbound);
    }
    Json request = Json::object();
    request["schema_version"] = 1;
    request["outbounds"] = std::move(list);
    request["terminate_displaced"] = terminateDisplaced;
    if (connectionSessionId)
        request["connection_session_id"] = toJson(*connectionSessionId);
    return compactJsonText(request);
}

Json stripConfigExtras(const Json& value)
{
    Json copy = value;
    if (copy.is_object()) {
        copy.erase("observability");
        copy.erase("h2_profiles");
        copy.erase("tls_clienthello_specs");
    }
    return copy;
}

bool sameOutboundIgnoringExtras(const Json& a, const Json& b)
{
    return compactJson(stripConfigExtras(a)) == compactJson(stripConfigExtras(b));
}

bool isLaneOutbound(EntryLaneKind lane, const Json& outbound)
{
    if (!outbound.is_object())
        return false;
    const auto tag = outbound.find("t");
    return tag != outbound.end() && tag->is_string() && tag->get<std::string>() == (lane == EntryLaneKind::dedicated ? "p0" : "p2");
}

bool isPrimaryOutbound(const Json& outbound)
{
    return isLaneOutbound(EntryLaneKind::dedicated, outbound);
}

Json laneOutboundOf(const Json& outbounds, EntryLaneKind lane)
{
    if (outbounds.is_array())
        for (const Json& outbound : outbounds)
            if (isLaneOutbound(lane, outbound))
                return outbound;
    return Json();
}

QString laneNodeKey(const ServerNode& node)
{
    return node.server() + QLatin1Char('|') + QString::number(node.port());
}

QString outboundServerAddress(const Json& outbound)
{
    const Json* settings = jsonEntry(outbound, "s");
    if (!settings || !settings->is_object())
        return QString();
    for (const char* list : { "sv", "vn" }) {
        const Json* servers = jsonEntry(*settings, list);
        if (servers && servers->is_array() && !servers->empty())
            if (const std::optional<std::string> address = jsonString(jsonEntry(servers->front(), "a")))
                return toQString(*address);
    }
    const std::optional<std::string> own = jsonString(jsonEntry(*settings, "a"));
    return own ? toQString(*own) : QString();
}
