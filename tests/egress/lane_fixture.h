#pragma once

// A split entry pool for the lane tests: "pool-a" serves node.example:443 with the dedicated
// members 10.0.0.1 and 10.0.0.3 and the public members 10.0.0.2 and 10.0.0.4 (all port 443),
// and one download rule (dl.example, suffix, 443).

#include "app/egress/entry_node_mapping.h"
#include "app/egress/entry_pool.h"
#include "tests/egress/entry_pool_fixture.h"

namespace lane_fixture {

using namespace entry_pool_fixture;

inline Json member(const char* addr, const char* lane)
{
    return Json { { "a", addr }, { "p", 443 }, { "l", lane } };
}

inline Json splitPoolBody(qint64 fetchedAt)
{
    Json lanes { { "v", 1 },
        { "types",
            Json::array({ Json { { "id", "ded" }, { "kind", "dedicated" }, { "fallback", "pub" } },
                Json { { "id", "pub" }, { "kind", "public" }, { "fallback", "ded" } } }) },
        { "unlabelled", "ded" },
        { "download_rules", Json::array({ Json { { "domain", "dl.example" }, { "match_kind", "suffix" }, { "ports", { 443 } } } }) },
        { "members",
            { { "pool-a",
                Json::array(
                    { member("10.0.0.1", "ded"), member("10.0.0.2", "pub"), member("10.0.0.3", "ded"), member("10.0.0.4", "pub") }) } } } };
    Json entries = Json::array();
    int priority = 40;
    for (const char* addr : { "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4" })
        entries.push_back(Json { { "addr", addr }, { "port", 443 }, { "priority", priority-- }, { "probe_only", false } });
    return Json { { "version", "v1" }, { "probe", { { "backoff_ms", { 1000 } }, { "failback_successes", 1 }, { "dwell_ms", 0 } } },
        { "pools", { { "pool-a", entries } } }, { "hosts", { { "node.example", "pool-a" } } }, { "fetched_at", fetchedAt },
        { "ext", { { "truncated", false }, { "lanes", lanes } } }, { "lanes_schema", 1 } };
}

inline ServerNode laneNode(const char* server = "node.example", qint64 port = 443, const char* protocol = "shadowsocks")
{
    ServerNodeExtras extras;
    extras.security = QStringLiteral("aes-256-gcm");
    return ServerNode(
        QString::fromLatin1(server), QStringLiteral("Node"), port, QString::fromLatin1(protocol), Json { { "password", "pw" } }, extras);
}

inline QString endpointOf(const ServerNode& node)
{
    return node.server() + QLatin1Char(':') + QString::number(node.port());
}

inline ServerNode nodeAtEntryFor(const ServerNode& node, const char* addr)
{
    return nodeAtEntry(node, EntryCandidate { QString::fromLatin1(addr), 443, 0, false });
}

class SplitPoolTest : public EntryPoolTest {
protected:
    SplitPoolTest()
    {
        store(recordText(kScope42, splitPoolBody(kNowMs)));
        restore();
    }
};

} // namespace lane_fixture
