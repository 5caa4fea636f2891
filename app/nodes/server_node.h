#pragma once

// One proxy server the client can connect through. Identity fields and the option map are
// fixed at construction and shared between copies; only the probe results change, in place.
// Nodes are plain data: a worker may build them and hand copies to the main thread. Copies
// share the fixed part, including the identity and tag cached on first use; those caches are
// filled atomically, so copies may be described on several threads at once. The probe
// results belong to one copy and one thread; a copy that has none holds no room for them.
//
// A subscription holds thousands of nodes for the session, so the record is kept small: the
// fields' texts and the option map come from the parse's NodeFieldPool when one is active
// (equal values shared between nodes), and option maps keep no spare capacity.

#include "app/runtime/json.h"

#include <QExplicitlySharedDataPointer>
#include <QList>
#include <QSharedData>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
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

    bool operator==(const NodeProbeResult&) const = default;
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
    ServerNode(const ServerNode& other);
    ServerNode(ServerNode&& other) noexcept = default;
    ServerNode& operator=(const ServerNode& other);
    ServerNode& operator=(ServerNode&& other) noexcept = default;
    ~ServerNode();

    const QString& name() const { return d->name; }
    const QString& server() const { return d->server; }
    qint64 port() const { return d->port; }
    const QString& protocol() const { return d->protocol; }
    std::optional<QString> uuid() const { return d->given(Data::kUuid, d->uuid); }
    std::optional<QString> alterId() const { return d->given(Data::kAlterId, d->alterId); }
    std::optional<QString> network() const { return d->given(Data::kNetwork, d->network); }
    std::optional<QString> security() const { return d->given(Data::kSecurity, d->security); }
    // Always a JSON object.
    const Json& options() const { return d->optionsOf ? d->optionsOf->ownOptions : d->ownOptions; }
    const QStringList& twCaps() const { return d->twCaps; }

    // The first write makes this copy's room for the results.
    NodeProbeResult& probe();
    const NodeProbeResult& probe() const;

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
    QString trafficTag() const;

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
    friend class NodeFieldPool;
    struct Data : QSharedData {
        enum Given : quint8 { kUuid = 1, kAlterId = 2, kNetwork = 4, kSecurity = 8 };
        Data() = default;
        Data(const Data&) = delete;
        Data& operator=(const Data&) = delete;
        ~Data() { delete identity.load(std::memory_order_acquire); }
        std::optional<QString> given(Given field, const QString& text) const
        {
            return (present & field) ? std::optional<QString>(text) : std::nullopt;
        }

        quint8 present = 0; // which of the optional fields were given
        QString name;
        QString server;
        QString protocol;
        QString uuid;
        QString alterId;
        QString network;
        QString security;
        qint64 port = 0;
        // The node whose own option map is identical to this one's, or none: then it is ownOptions.
        QExplicitlySharedDataPointer<const Data> optionsOf;
        Json ownOptions;
        QStringList twCaps;
        // Filled once, by whichever thread computes them first.
        mutable std::atomic<const std::string*> identity { nullptr };
        mutable std::atomic<quint64> tag { 0 }; // kTagKnown and the digest's first four bytes
    };
    static constexpr quint64 kTagKnown = quint64(1) << 32;

    QExplicitlySharedDataPointer<const Data> d;
    std::unique_ptr<NodeProbeResult> m_probe; // none until a result is set
};

Q_DECLARE_TYPEINFO(ServerNode, Q_RELOCATABLE_TYPE);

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
