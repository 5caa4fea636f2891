// Clash-style documents from arbitrary bytes: the YAML reader and the map reader must never
// throw or crash, and the nodes they give must survive being described.
#include "app/nodes/clash_proxies.h"
#include "app/nodes/core_outbounds.h"
#include "app/nodes/node_errors.h"
#include "app/nodes/subscription_sources.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const ServerNode& node : parseClashProxies(text)) {
        try {
            buildCoreOutbounds(node);
        } catch (const AppError&) {
        }
        (void)node.stableKey();
    }
    (void)parseContentForWorker(text);
    return 0;
}
