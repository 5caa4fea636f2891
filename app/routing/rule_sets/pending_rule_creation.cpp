#include "app/routing/rule_sets/pending_rule_creation.h"

#include "app/platform/crypto.h"
#include "app/routing/routing_errors.h"
#include "app/routing/rule_sets/json_record_lists.h"
#include "app/routing/rule_text.h"
#include "app/runtime/json_readers.h"

#include <cmath>

namespace {

QString trimmedTextField(const Json& object, const char* key)
{
    const Json* v = jsonEntry(object, key);
    if (!v)
        return {};
    if (!v->is_string())
        throw RuleFormatError(QStringLiteral("Invalid pending rule file import field \"%1\"").arg(QLatin1String(key)));
    return trimmedText(toQString(v->get<std::string>()));
}

} // namespace

PendingRuleCreation PendingRuleCreation::fromJson(const Json& object)
{
    if (!object.is_object())
        throw RuleFormatError(QStringLiteral("Invalid pending rule file import: not an object"));
    PendingRuleCreation c;
    c.operationId = trimmedTextField(object, "operation_id");
    c.localId = trimmedTextField(object, "local_id");
    c.name = trimmedTextField(object, "name");
    const Json* action = jsonEntry(object, "default_action");
    if (action && !action->is_string())
        throw RuleFormatError(QStringLiteral("Invalid pending rule file import field \"default_action\""));
    c.defaultAction = parseRuleSubscriptionAction(jsonText(action));
    c.entries = ruleEntriesFromJson(jsonEntry(object, "entries"));
    c.localEntries = ruleEntriesFromJson(jsonEntry(object, "local_entries"));
    if (c.localEntries.isEmpty())
        c.localEntries = c.entries;
    if (const Json* created = jsonEntry(object, "created_at")) {
        if (created->is_number_integer())
            c.createdAt = created->get<qint64>();
        else if (created->is_number_float() && std::isfinite(created->get<double>()))
            c.createdAt = qint64(std::trunc(created->get<double>()));
        else
            throw RuleFormatError(QStringLiteral("Invalid pending rule file import field \"created_at\""));
    }
    return c;
}

Json PendingRuleCreation::toJson() const
{
    Json j = Json::object();
    j["operation_id"] = ::toJson(operationId);
    j["local_id"] = ::toJson(localId);
    j["name"] = ::toJson(name);
    j["default_action"] = ::toJson(wireText(defaultAction));
    j["entries"] = ruleEntriesToJson(entries);
    j["local_entries"] = ruleEntriesToJson(localEntries);
    j["created_at"] = createdAt;
    return j;
}

bool PendingRuleCreation::isValid() const
{
    return !operationId.isEmpty() && localId.startsWith(QStringLiteral("local-file-")) && !name.isEmpty() && !entries.isEmpty();
}

QString PendingRuleCreation::makeOperationId(
    const QString& airportId, const QString& name, qint64 createdAtUs, const RuleEntryList& entries)
{
    Json body = Json::object();
    body["airport_id"] = ::toJson(airportId);
    body["name"] = ::toJson(name);
    body["created_at"] = createdAtUs;
    body["entries"] = ruleEntriesToJson(entries);
    return Crypto::hex(Crypto::sha256(compactJson(body)));
}

PendingRuleCreationList pendingCreationsFromJson(const Json& value)
{
    return recordsFromJson<PendingRuleCreation>(&value);
}

Json pendingCreationsToJson(const PendingRuleCreationList& list)
{
    return recordsToJson(list);
}

RuleSubscription placeholderForDraft(const PendingRuleCreation& creation)
{
    const QByteArray entriesJson = compactJson(ruleEntriesToJson(creation.entries));
    RuleSubscription s;
    s.id = creation.localId;
    s.name = creation.name;
    s.defaultAction = creation.defaultAction;
    s.enabled = true;
    s.entryCount = int(creation.entries.size());
    s.sizeBytes = int(entriesJson.size());
    s.sha256 = Crypto::hex(Crypto::sha256(entriesJson));
    s.updatedAt = creation.createdAt / 1000;
    s.format = RuleSubscriptionFormat::domainList;
    s.source = RuleSubscriptionSource::userManaged;
    for (const RuleEntry& e : creation.entries) {
        switch (e.action) {
        case RuleEntryAction::direct:
            ++s.actionBreakdown.direct;
            break;
        case RuleEntryAction::proxy:
            ++s.actionBreakdown.proxy;
            break;
        case RuleEntryAction::block:
            ++s.actionBreakdown.block;
            break;
        }
    }
    s.editable = false;
    s.deletable = true;
    s.copyable = false;
    s.toggleable = false;
    s.localEntryCount = int(creation.localEntries.size());
    s.localSizeBytes = int(compactJson(ruleEntriesToJson(creation.localEntries)).size());
    return s;
}
