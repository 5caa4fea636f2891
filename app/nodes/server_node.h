#pragma once

// One proxy server the client can connect through. Identity fields and the option map are
// fixed at construction and shared between copies; only the probe results change, in place.
// Nodes are plain data: a worker may build them and hand copies to the main thread. Copies
// share the fixed part, including the identity and tag cached on first use; those caches are
// filled under a lock, so copies may be described on several threads at once. The probe
// results belong to one copy and one thread.

#include "app/runtime/json.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Results of the latest latency probe; the latency test overwrites them after each probe.
struct NodeProbeResult {
    std::optional<qint64> latencyMs; // -1 after a failed probe
    std::optional<qint64> coldMs;
    std::optional<qint64> warmMs;
    std::optional<bool> usedColdFallback;
    std::optional<bool> usedFallbackTarget;
    std::optional<QString> probeTarget;
    std::optional<QString> probeTargetLabel;
    std::optional<bool> probeDegraded;
    bool probeTargetSideFailure = false;
    // The node answered but the probe refused its certificate (the core's stage "tls_handshake"):
    // the node is up, so this must not read as a time-out.
    bool probeCertificateRejected = false;
};

// The constructor's named, optional arguments.
struct ServerNodeExtras {
    std::optional<QString> uuid;
    std::optional<QString> alterId;
    std::optional<QString> network;
    std::optional<QString> security;
    // Any value; when not given the option map's "twCaps" entry is taken instead.
    std::optional<Json> twCaps;
    NodeProbeResult probe;
};

class ServerNode {
public:
    ServerNode(QString server, QString name, qint64 port, QString protocol, Json options, ServerNodeExtras extras = {});

    const QString& name() const { return d->name; }
    const QString& server() const { return d->server; }
    qint64 port() const { return d->port; }
    const QString& protocol() const { return d->protocol; }
    const std::optional<QString>& uuid() const { return d->uuid; }
    const std::optional<QString>& alterId() const { return d->alterId; }
    const std::optional<QString>& network() const { return d->network; }
    const std::optional<QString>& security() const { return d->security; }
    // Always a JSON object.
    const Json& options() const { return d->options; }
    const QStringList& twCaps() const { return d->twCaps; }

    NodeProbeResult& probe() { return m_probe; }
    const NodeProbeResult& probe() const { return m_probe; }

    // The form stored in the node snapshot and read back by fromClashConfig.
    Json toJson() const;

    // The compact outbound description; empty object for an unsupported protocol. Throws
    // NodeFormatError or NodeTypeError when the options cannot form a description.
    Json toOutboundJson() const;

    // Canonical identity text behind equality and hash; computed once, a failure is not kept.
    const std::string& outboundIdentity() const;
    std::string stableKeySource() const;
    QString stableKey() const;
    // "p_" and 8 hex digits of the description's digest, computed once per node object.
    const QString& trafficTag() const;

    // Equal when the outbound identities are equal. A node whose identity cannot be computed
    // is compared by its stable key source instead, so comparing never fails.
    bool operator==(const ServerNode& other) const;
    bool operator!=(const ServerNode& other) const { return !(*this == other); }
    size_t hash() const;

    // Share-link parsers: one trimmed line in, a node or nothing. Never throw, except
    // fromLinkVmess, which reports why through NodeFormatError.
    static ServerNode fromLinkVmess(std::string_view line);
    static std::optional<ServerNode> fromLinkVless(std::string_view line);
    static std::optional<ServerNode> fromLinkTrojan(std::string_view line);
    static std::optional<ServerNode> fromLinkShadowsocks(std::string_view line);
    static std::optional<ServerNode> fromLinkHysteria2(std::string_view line);
    static std::optional<ServerNode> fromLinkWireguard(std::string_view line);
    static std::optional<ServerNode> fromLinkTuic(std::string_view line);
    static std::optional<ServerNode> fromLinkAnytls(std::string_view line);
    static std::optional<ServerNode> fromLinkUmbrine(std::string_view line);
    static std::optional<ServerNode> fromLinkVantrel(std::string_view line);

    // A Clash-style (or V2Ray / sing-box style) proxy map, or the node's own JSON form.
    // Never fails; an unrecognised type gives a node the subscription filter drops.
    static ServerNode fromClashConfig(Json map);

    // A copy that dials an entry-pool member while keeping the origin's TLS names.
    ServerNode withEntryPoolEndpoint(const QString& memberAddress, qint64 memberPort) const;

private:
    struct Data {
        QString name;
        QString server;
        qint64 port = 0;
        QString protocol;
        std::optional<QString> uuid;
        std::optional<QString> alterId;
        std::optional<QString> network;
        std::optional<QString> security;
        Json options;
        QStringList twCaps;
        mutable std::mutex cacheLock;
        mutable std::optional<std::string> identity;
        mutable std::optional<QString> tag;
    };
    std::shared_ptr<const Data> d;
    NodeProbeResult m_probe;
};

inline size_t qHash(const ServerNode& node, size_t seed = 0) noexcept
{
    return node.hash() ^ seed;
}

template <> struct std::hash<ServerNode> {
    size_t operator()(const ServerNode& node) const noexcept { return node.hash(); }
};

// Capability flags: a list of texts, each 1..64 characters, no duplicates, at most 16.
QStringList normalizeTwCaps(const Json* value);

// Only nodes with options go into the snapshot.
bool isSnapshotWorthy(const ServerNode& node);

// The ten protocol words a node can be used with.
bool isSupportedProtocol(const QString& protocol);
