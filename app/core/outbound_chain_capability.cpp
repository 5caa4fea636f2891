#include "app/core/outbound_chain_capability.h"

#include "app/core/core_document_readers.h"
#include "app/runtime/json_readers.h"

#include <cmath>

namespace {

bool isTrue(const Json& block, const char* key)
{
    const Json* value = CoreDocument::member(block, key);
    return value && value->is_boolean() && value->get<bool>();
}

QString textForm(const Json& block, const char* key)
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
    c.schemaVersion = textForm(*block, "schema_version");
    c.supported = isTrue(*block, "supported");
    c.configField = textForm(*block, "config_field");
    const Json* hops = CoreDocument::member(*block, "max_hops");
    if (hops && hops->is_number_integer()) {
        c.maxHops = hops->get<qint64>();
    } else if (hops && hops->is_number_float() && std::isfinite(hops->get<double>())) {
        c.maxHops = qint64(std::trunc(hops->get<double>()));
    } else {
        bool ok = false;
        const qint64 parsed = textForm(*block, "max_hops").toLongLong(&ok, 10);
        c.maxHops = ok ? parsed : 0;
    }
    c.tcp = isTrue(*block, "tcp");
    c.udp = isTrue(*block, "udp");
    c.failClosed = isTrue(*block, "fail_closed");
    return c;
}

bool OutboundChainCapability::chainingUsable() const
{
    return schemaVersion == QLatin1String("1.0") && supported && configField == QLatin1String("proxySettings.tag") && maxHops >= 2 && tcp
        && !udp && failClosed;
}
