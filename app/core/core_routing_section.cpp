#include "app/core/core_routing_section.h"

namespace {

Json coreRoutingSectionTextArray(const QStringList& items)
{
    Json list = Json::array();
    for (const QString& item : items)
        list.push_back(item.toStdString());
    return list;
}

Json ruleJson(const CoreRoutingRule& rule)
{
    Json object { { "tp", "f" } };
    if (rule.network)
        object["network"] = rule.network->toStdString();
    if (rule.domains)
        object["do"] = coreRoutingSectionTextArray(*rule.domains);
    if (rule.ips)
        object["ip"] = coreRoutingSectionTextArray(*rule.ips);
    if (rule.ports)
        object["p"] = rule.ports->toStdString();
    if (rule.laneNetwork)
        object["n"] = rule.laneNetwork->toStdString();
    object["ot"] = rule.outboundTag.toStdString();
    if (rule.fallbackTag)
        object["fallbackTag"] = rule.fallbackTag->toStdString();
    return object;
}

} // namespace

Json CoreRoutingSection::toJson() const
{
    Json list = Json::array();
    for (const CoreRoutingRule& rule : rules)
        list.push_back(ruleJson(rule));
    return Json { { "ds", domainStrategy.toStdString() }, { "rl", std::move(list) } };
}
