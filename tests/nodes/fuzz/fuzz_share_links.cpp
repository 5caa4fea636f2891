// Share links from arbitrary bytes: parsing must never throw or crash, and whatever nodes
// come out must survive being described, identified, keyed and written back.
#include "app/nodes/core_outbounds.h"
#include "app/nodes/node_errors.h"
#include "app/nodes/share_links.h"
#include "app/nodes/subscription_sources.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const ServerNode& node : parseShareLinks(text)) {
        try {
            buildCoreOutbounds(node);
        } catch (const AppError&) {
        }
        (void)node.stableKey();
        (void)(node == node);
        (void)node.hash();
        (void)ServerNode::fromClashConfig(node.toJson());
    }
    (void)classifySubscriptionSource(text);
    (void)maskToken(text);
    return 0;
}
