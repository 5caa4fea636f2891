#include "app/egress/entry_node_mapping.h"

#include "app/runtime/json_readers.h"

std::optional<QString> normalizeEntryHost(const QString& text)
{
    QString host = text.trimmed().toLower();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')) && host.size() >= 2)
        host = host.mid(1, host.size() - 2).trimmed();
    if (host.isEmpty() || host.size() > 255)
        return std::nullopt;
    for (QChar c : host)
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('[') || c == QLatin1Char(']'))
            return std::nullopt;
    return host;
}

std::optional<QString> entryPoolOriginHost(const ServerNode& node)
{
    if (const Json* origin = jsonEntry(node.options(), "entry_pool_origin_host"); origin && !origin->is_null()) {
        const QString text = toQString(jsonTextForm(*origin));
        if (!text.trimmed().isEmpty())
            return normalizeEntryHost(text);
    }
    return normalizeEntryHost(node.server());
}

qint64 entryPoolOriginPort(const ServerNode& node)
{
    const Json* port = jsonEntry(node.options(), "entry_pool_origin_port");
    if (port && port->is_number_integer())
        return port->get<qint64>();
    if (port && !port->is_null()) {
        bool ok = false;
        const qint64 parsed = toQString(jsonTextForm(*port)).toLongLong(&ok);
        if (ok)
            return parsed;
    }
    return node.port();
}

QString entryHostKey(const QString& host, qint64 port)
{
    if (host.contains(QLatin1Char(':')))
        return QLatin1Char('[') + host + QStringLiteral("]:") + QString::number(port);
    return host + QLatin1Char(':') + QString::number(port);
}

std::optional<QString> matchEntryHost(const EntryPoolSnapshot& snapshot, const QString& host, qint64 port)
{
    const std::optional<QString> normalized = normalizeEntryHost(host);
    if (!normalized)
        return std::nullopt;
    const QString keyed = entryHostKey(*normalized, port);
    if (snapshot.poolOfHost(keyed))
        return keyed;
    if (snapshot.poolOfHost(*normalized))
        return *normalized;
    return std::nullopt;
}

QString entryDialText(const EntryCandidate& candidate, qint64 originPort)
{
    return candidate.addr + QLatin1Char(':') + QString::number(candidate.port == 0 ? originPort : candidate.port);
}

ServerNode nodeAtEntry(const ServerNode& node, const EntryCandidate& member)
{
    return node.withEntryPoolEndpoint(member.addr, member.port);
}
