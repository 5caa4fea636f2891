#include "app/routing/rule_sets/rule_entry.h"

#include "app/routing/routing_errors.h"
#include "app/routing/rule_text.h"
#include "app/runtime/json_readers.h"

RuleEntry RuleEntry::fromJson(const Json& value)
{
    if (!value.is_object())
        throw RuleFormatError(QStringLiteral("Invalid rule entry: not an object"));
    QString host;
    if (const Json* h = jsonEntry(value, "host"))
        host = h->is_string() ? trimmedText(toQString(h->get<std::string>())) : jsonText(h).value_or(QString());
    const RuleEntryAction action = parseRuleEntryAction(jsonEntry(value, "action"));
    const Json* deliverable = jsonEntry(value, "deliverable");
    return RuleEntry(std::move(host), action, deliverable && deliverable->is_boolean() ? deliverable->get<bool>() : true);
}

Json RuleEntry::toJson() const
{
    Json j = Json::object();
    j["host"] = ::toJson(host);
    j["action"] = ::toJson(wireText(action));
    return j;
}

RuleEntryList ruleEntriesFromJson(const Json* value)
{
    RuleEntryList out;
    if (!value || !value->is_array())
        return out;
    out.reserve(qsizetype(value->size()));
    for (const Json& element : *value)
        out.append(RuleEntry::fromJson(element));
    return out;
}

Json ruleEntriesToJson(const RuleEntryList& entries)
{
    Json list = Json::array();
    for (const RuleEntry& entry : entries)
        list.push_back(entry.toJson());
    return list;
}
