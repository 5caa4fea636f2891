#include "app/plans/entitlement_watch_config.h"

#include "app/runtime/json_readers.h"

#include <limits>

namespace {

std::optional<qint64> nonNegativeInteger(const Json& block, const char* key)
{
    const Json* v = jsonEntry(block, key);
    if (!v || !v->is_number_integer())
        return std::nullopt;
    if (v->is_number_unsigned())
        return v->get<quint64>() <= quint64(std::numeric_limits<qint64>::max()) ? std::optional<qint64>(qint64(v->get<quint64>()))
                                                                                : std::nullopt;
    const qint64 n = v->get<qint64>();
    return n >= 0 ? std::optional<qint64>(n) : std::nullopt;
}

} // namespace

std::optional<EntitlementWatchConfig> EntitlementWatchConfig::parse(const Json& capabilities)
{
    const Json* block = jsonMap(jsonEntry(capabilities, "entitlement_watch"));
    if (!block)
        return std::nullopt;
    const Json* schema = jsonEntry(*block, "schema_version");
    const Json* transport = jsonEntry(*block, "transport");
    if (!schema || !schema->is_number_integer() || schema->get<qint64>() != 1)
        return std::nullopt;
    if (!transport || !transport->is_string() || transport->get<std::string>() != "long_poll")
        return std::nullopt;
    const auto defaultWait = nonNegativeInteger(*block, "default_wait_ms");
    const auto maxWait = nonNegativeInteger(*block, "max_wait_ms");
    if (defaultWait != 12000 || maxWait != 15000)
        return std::nullopt;
    return EntitlementWatchConfig { 12000, 15000 };
}
