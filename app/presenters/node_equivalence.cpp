#include "app/presenters/node_equivalence.h"

#include <QCryptographicHash>

namespace {

// A JSON scalar as text, trimmed; empty for null, objects and arrays.
QString scalarText(const Json& options, const char* key)
{
    const auto it = options.find(key);
    if (it == options.end())
        return {};
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>()).trimmed();
    if (it->is_number_integer())
        return QString::number(it->get<qint64>());
    if (it->is_number_unsigned())
        return QString::number(it->get<quint64>());
    if (it->is_number_float() || it->is_boolean())
        return QString::fromStdString(it->dump()).trimmed();
    return {};
}

} // namespace

std::optional<QString> nodeIdentityKey(const Json& options)
{
    for (const char* key : { "node_id", "nodeId", "id" }) {
        const QString value = scalarText(options, key);
        if (!value.isEmpty())
            return QString::fromLatin1(key) + QLatin1Char(':') + value;
    }
    return std::nullopt;
}

bool nodesEquivalent(const ServerNode& a, const ServerNode& b)
{
    const QString coredA = scalarText(a.options(), "cored_id");
    const QString coredB = scalarText(b.options(), "cored_id");
    if (!coredA.isEmpty() && !coredB.isEmpty())
        return coredA == coredB;
    const std::optional<QString> keyA = nodeIdentityKey(a.options());
    const std::optional<QString> keyB = nodeIdentityKey(b.options());
    if (keyA && keyB)
        return *keyA == *keyB;
    if (a.protocol() != b.protocol() || a.server() != b.server() || a.port() != b.port() || a.uuid() != b.uuid())
        return false;
    return a.uuid() || a.name() == b.name();
}

std::optional<ServerNode> findEquivalentNode(const QList<ServerNode>& list, const ServerNode& node)
{
    std::optional<ServerNode> found;
    for (const ServerNode& candidate : list) {
        if (!nodesEquivalent(node, candidate))
            continue;
        if (found)
            return std::nullopt;
        found = candidate;
    }
    return found;
}

bool nodeListChanged(const QList<ServerNode>& fresh, const QList<ServerNode>& old)
{
    const qsizetype n = fresh.size();
    if (n == 0 || n != old.size())
        return n != old.size();
    if (fresh.first() != old.first() || fresh.last() != old.last())
        return true;
    if (n <= 2)
        return false;
    for (const qsizetype position : { n / 4, n / 2, 3 * n / 4 }) {
        if (position <= 0 || position >= n - 1)
            continue;
        if (fresh.at(position) != old.at(position))
            return true;
    }
    return false;
}

std::optional<QString> nodeHash(const ServerNode& node)
{
    try {
        const std::string& identity = node.outboundIdentity();
        return QString::fromLatin1(QCryptographicHash::hash(QByteArray::fromStdString(identity), QCryptographicHash::Sha256).toHex());
    } catch (...) {
        return std::nullopt;
    }
}
