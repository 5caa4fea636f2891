#include "app/connection/lane_traffic_stats.h"

#include <QRegularExpression>

std::optional<LaneTrafficStats> LaneTrafficStats::parse(const std::optional<Json>& document, const std::optional<QString>& sessionId)
{
    if (!document || !document->is_object() || !sessionId)
        return std::nullopt;
    const Json& d = *document;
    const auto text = [&d](const char* key) -> std::optional<QString> {
        const auto it = d.find(key);
        if (it == d.end() || !it->is_string())
            return std::nullopt;
        return toQString(it->get<std::string>());
    };
    const auto schema = d.find("schema_version");
    if (schema == d.end() || !schema->is_number_integer() || schema->get<qint64>() != 1)
        return std::nullopt;
    if (text("outbound_tag") != QStringLiteral("p0"))
        return std::nullopt;
    static const QRegularExpression scopeShape(QStringLiteral("^[1-9][0-9]{0,19}$"));
    const std::optional<QString> scope = text("scope_id");
    if (!scope || !scopeShape.match(*scope).hasMatch())
        return std::nullopt;
    const std::optional<QString> session = text("connection_session_id");
    if (session != sessionId)
        return std::nullopt;
    const auto down = d.find("download_bytes");
    if (down == d.end() || !down->is_number_integer() || down->get<qint64>() < 0)
        return std::nullopt;
    return LaneTrafficStats { *scope, QStringLiteral("p0"), *session, down->get<qint64>() };
}

bool LaneTrafficStats::advanced(const std::optional<LaneTrafficStats>& earlier, const std::optional<LaneTrafficStats>& later)
{
    return earlier && later && later->sameStream(*earlier) && later->downloadBytes > earlier->downloadBytes;
}
