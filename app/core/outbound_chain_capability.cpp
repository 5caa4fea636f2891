#include "app/core/outbound_chain_capability.h"

#include "app/core/core_document_readers.h"
#include "app/runtime/json_readers.h"

#include <cmath>

namespace {

bool outboundChainCapabilityIsTrue(const Json& block, const char* key)
{
    const Json* value = CoreDocument::member(block, key);
    return value && value->is_boolean() && value->get<bool>();
}

QString outboundChainCapabilityTextForm(const Json& block, const char* key)
{
    return toQString(jsonString(CoreDocument::member(block, key)).value_or(std::string()));
}

} // namespace

OutboundChainCapability OutboundChainCapability::parse(const std::optional<Json>& capabilities)
{
    const Json* block = CoreDocument::member(capabilities, "outbound_chain");
    if (!block || !block->is_object())
        return {};
    OutboundChainCapability c;
    c.schemaVersion = outboundChainCapabilityTextForm(*block, "schema_version");
    c.supported = outboundChainCapabilityIsTrue(*block, "supported");
    c.configField = outboundChainCapabilityTextForm(*block, "config_field");
    const Json* hops = CoreDocument::member(*block, "max_hops");
    if (hops && hops->is_number_integer()) {
        c.maxHops = hops->get<qint64>();
    } else if (hops && hops->is_number_float() && std::isfinite(hops->get<double>())) {
        c.maxHops = qint64(std::trunc(hops->get<double>()));
    } else {
        bool ok = false;
        const qint64 parsed = outboundChainCapabilityTextForm(*block, "max_hops").toLongLong(&ok, 10);
        c.maxHops = ok ? parsed : 0;
    }
    c.tcp = outboundChainCapabilityIsTrue(*block, "tcp");
    c.udp = outboundChainCapabilityIsTrue(*block, "udp");
    c.failClosed = outboundChainCapabilityIsTrue(*block, "fail_closed");
    return c;
}

bool OutboundChainCapability::chainingUsable() const
{
    return schemaVersion == QLatin1String("1.0") && supported && configField == QLatin1String("proxySettings.tag") && maxHops >= 2 && tcp
        && !udp && failClosed;
}
