#pragma once

// A split entry pool for the lane tests: "pool-a" serves node.example:443 with, unless a test
// says otherwise, the dedicated members 10.0.0.1 and 10.0.0.3 and the public members 10.0.0.2
// and 10.0.0.4 (all port 443), one download rule (dl.example, suffix, 443) and a failback
// after one success without dwell.

#include "app/egress/entry_node_mapping.h"
#include "app/egress/entry_pool.h"
#include "tests/egress/entry_pool_fixture.h"

#include <array>

namespace lane_fixture {

using namespace entry_pool_fixture;

inline Json member(const char* addr, const char* lane)
{
    return Json { { "a", addr }, { "p", 443 }, { "l", lane } };
}

// The pool's members (dedicated, public, dedicated, public, in falling priority) and its
// failback policy.
struct SplitPool {
    std::array<const char*, 4> members { "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4" };
    int failbackSuccesses = 1;
    qint64 dwellMs = 0;
};

inline Json splitPoolBody(qint64 fetchedAt, const SplitPool& pool = {})
{
    const char* const lanesOf[] = { "ded", "pub", "ded", "pub" };
    Json members = Json::array();
    Json entries = Json::array();
    int priority = 40;
    for (size_t i = 0; i < pool.members.size(); ++i) {
        members.push_back(member(pool.members[i], lanesOf[i]));
        entries.push_back(Json { { "addr", pool.members[i] }, { "port", 443 }, { "priority", priority-- }, { "probe_only", false } });
    }
    Json lanes { { "v", 1 },
        { "types",
            Json::array({ Json { { "id", "ded" }, { "kind", "dedicated" }, { "fallback", "pub" } },
                Json { { "id", "pub" }, { "kind", "public" }, { "fallback", "ded" } } }) },
        { "unlabelled", "ded" },
        { "download_rules", Json::array({ Json { { "domain", "dl.example" }, { "match_kind", "suffix" }, { "ports", { 443 } } } }) },
        { "members", { { "pool-a", members } } } };
    return Json { { "version", "v1" },
        { "probe", { { "backoff_ms", { 1000 } }, { "failback_successes", pool.failbackSuccesses }, { "dwell_ms", pool.dwellMs } } },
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
    explicit SplitPoolTest(const SplitPool& split = {})
    {
        store(recordText(kScope42, splitPoolBody(kNowMs, split)));
        restore();
    }
};

} // namespace lane_fixture
