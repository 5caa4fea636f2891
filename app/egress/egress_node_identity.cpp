/*
 * Builds an identity text for a node and digests it with the device identifier. A node with a
 * panel id keeps its identity when its address, port or name changes; without one, a change to any
 * of these gives a new identity.
 */
#include "app/egress/egress_node_identity.h"

#include "app/core/egress_scope.h"
#include "app/runtime/json_readers.h"

namespace {

std::optional<QString> panelId(const Json& options)
{
    // A blank value does not end the search; the next key is tried.
    for (const char* key : { "cored_id", "node_id", "id" }) {
        const Json* value = jsonEntry(options, key);
        if (!value)
            continue;
        const QString text = toQString(jsonTextForm(*value)).trimmed();
        if (!text.isEmpty())
            return text;
    }
    return std::nullopt;
}

} // namespace

QString egressStableNodeId(const ServerNode& node, const QString& deviceId)
{
    // The separator keeps neighbouring fields apart, so "ab" + "c" and "a" + "bc" give different
    // texts.
    const QChar nul(u'\0');
    QString identity;
    if (const std::optional<QString> id = panelId(node.options()))
        identity = QStringLiteral("tarnwell-egress-panel-node-v1") + nul + *id;
    else
        identity = QStringLiteral("tarnwell-egress-node-v1") + nul + node.protocol() + nul + node.server() + nul
            + QString::number(node.port()) + nul + node.name();
    return EgressScope::keyedEgressDigest("tarnwell-egress-stable-node-id-v1", identity, deviceId);
}
