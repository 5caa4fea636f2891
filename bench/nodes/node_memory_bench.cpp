// The heap a subscription of 5,000 nodes holds in its in-memory forms, as the C library's
// allocator counts it (bytes in use, mallinfo2, with the blocks it maps on their own): the
// downloaded text (UTF-16, as the session cache keeps it), the parsed list, a second copy of
// the list (as the screens hold one), the node snapshot as JSON and as compact text, and the
// caches the nodes fill on first use (traffic tags, identities). The nodes are the
// shadowsocks links devservice generates for its load tests. Prints one line per form; not a
// Google Benchmark.
#include "app/nodes/server_node.h"
#include "app/nodes/subscription_sources.h"
#include "app/runtime/json.h"

#include <QString>

#include <malloc.h>

#include <cstdio>

namespace {

constexpr int kNodes = 5000;

size_t inUse()
{
    malloc_trim(0);
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void report(const char* what, size_t bytes)
{
    std::printf("%-40s %8.2f MiB (%zu B a node)\n", what, double(bytes) / 1048576, bytes / kNodes);
}

} // namespace

int main()
{
    const size_t start = inUse();
    QString text;
    for (int i = 0; i < kNodes; ++i)
        text += QStringLiteral("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpiZW5jaC1wYXNzd29yZA@127.0.0.1:%1#bench-%2\n").arg(20000 + i).arg(i);
    text.squeeze();
    const size_t afterText = inUse();
    report("subscription text (UTF-16)", afterText - start);

    QList<ServerNode> nodes = parseContentForWorker(text);
    const size_t afterParse = inUse();
    std::printf("nodes parsed: %lld\n", static_cast<long long>(nodes.size()));
    report("parsed node list", afterParse - afterText);

    QList<ServerNode> copy = nodes;
    copy.detach();
    const size_t afterCopy = inUse();
    report("a detached copy of the list", afterCopy - afterParse);

    Json snapshot = Json::array();
    for (const ServerNode& node : nodes)
        snapshot.push_back(node.toJson());
    const size_t afterJson = inUse();
    report("snapshot as a JSON value", afterJson - afterCopy);
    const std::string compact = compactJsonStd(snapshot);
    report("snapshot as compact text", compact.capacity());
    const size_t afterCompact = inUse();

    for (const ServerNode& node : nodes)
        (void)node.trafficTag();
    const size_t afterTags = inUse();
    report("tag caches", afterTags - afterCompact);
    for (const ServerNode& node : nodes)
        (void)node.outboundIdentity();
    report("identity caches", inUse() - afterTags);
    return 0;
}
