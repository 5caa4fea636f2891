#include "app/core/routing_capability.h"

#include "app/core/core_document_readers.h"

namespace {

bool routingCapabilityIsTrue(const Json& block, const char* key)
{
    const Json* value = CoreDocument::member(block, key);
    return value && value->is_boolean() && value->get<bool>();
}

} // namespace

RoutingCapability RoutingCapability::parse(const std::optional<Json>& capabilities)
{
    const Json* block = CoreDocument::member(capabilities, "routing");
    if (!block || !block->is_object())
        return {};
    const Json* schema = CoreDocument::member(*block, "schema_version");
    if (!schema || !schema->is_number_integer() || schema->get<qint64>() != 1)
        return {};
    const Json* ipIfNonMatch = CoreDocument::member(*block, "ip_if_non_match_supported");
    const Json* regex = CoreDocument::member(*block, "regex_supported");
    if (!ipIfNonMatch || !ipIfNonMatch->is_boolean() || !regex || !regex->is_boolean())
        return {};
    RoutingCapability c;
    c.ipIfNonMatchSupported = ipIfNonMatch->get<bool>();
    c.regexSupported = regex->get<bool>();
    c.tunRuleRoutingSupported = routingCapabilityIsTrue(*block, "tun_rule_routing_supported");
    c.hotReloadSupported = routingCapabilityIsTrue(*block, "hot_reload_supported");
    c.hotReloadFileSupported = routingCapabilityIsTrue(*block, "hot_reload_file_supported");
    return c;
}
