#include "app/routing/rule_sets/pending_rule_mutation.h"

#include "app/platform/crypto.h"
#include "app/routing/routing_errors.h"
#include "app/routing/rule_sets/json_record_lists.h"
#include "app/routing/rule_text.h"
#include "app/runtime/json_readers.h"

#include <cmath>

namespace {

QString pendingRuleMutationTrimmedTextField(const Json& object, const char* key)
{
    const Json* v = jsonEntry(object, key);
    if (!v)
        return {};
    if (!v->is_string())
        throw RuleFormatError(QStringLiteral("Invalid pending rule operation field \"%1\"").arg(QLatin1String(key)));
    return trimmedText(toQString(v->get<std::string>()));
}

qint64 millisField(const Json& object, const char* key)
{
    const Json* v = jsonEntry(object, key);
    if (!v)
        return 0;
    if (v->is_number_integer())
        return v->get<qint64>();
    if (v->is_number_float() && std::isfinite(v->get<double>()))
        return qint64(std::trunc(v->get<double>()));
    throw RuleFormatError(QStringLiteral("Invalid pending rule operation field \"%1\"").arg(QLatin1String(key)));
}

} // namespace

PendingRuleMutation PendingRuleMutation::fromJson(const Json& object)
{
    if (!object.is_object())
        throw RuleFormatError(QStringLiteral("Invalid pending rule operation: not an object"));
    PendingRuleMutation m;
    m.operationId = pendingRuleMutationTrimmedTextField(object, "operation_id");
    m.subscriptionId = pendingRuleMutationTrimmedTextField(object, "subscription_id");
    m.add = ruleEntriesFromJson(jsonEntry(object, "add"));
    if (const Json* remove = jsonEntry(object, "remove")) {
        if (!remove->is_array())
            throw RuleFormatError(QStringLiteral("Invalid pending rule operation field \"remove\""));
        for (const Json& host : *remove) {
            const QString h = trimmedText(jsonText(&host).value_or(QString()));
            if (!h.isEmpty())
                m.remove.append(h);
        }
    }
    m.update = ruleEntriesFromJson(jsonEntry(object, "update"));
    m.createdAt = millisField(object, "created_at");
    return m;
}

Json PendingRuleMutation::toJson() const
{
    Json removeJson = Json::array();
    for (const QString& host : remove)
        removeJson.push_back(::toJson(host));
    Json j = Json::object();
    j["operation_id"] = ::toJson(operationId);
    j["subscription_id"] = ::toJson(subscriptionId);
    j["add"] = ruleEntriesToJson(add);
    j["remove"] = std::move(removeJson);
    j["update"] = ruleEntriesToJson(update);
    j["created_at"] = createdAt;
    return j;
}

QString PendingRuleMutation::makeOperationId(const QString& airportId, const QString& subscriptionId, qint64 createdAtUs,
    const RuleEntryList& add, const QStringList& remove, const RuleEntryList& update)
{
    Json removeJson = Json::array();
    for (const QString& host : remove)
        removeJson.push_back(::toJson(host));
    Json body = Json::object();
    body["airport_id"] = ::toJson(airportId);
    body["subscription_id"] = ::toJson(subscriptionId);
    body["created_at"] = createdAtUs;
    body["add"] = ruleEntriesToJson(add);
    body["remove"] = std::move(removeJson);
    body["update"] = ruleEntriesToJson(update);
    return Crypto::hex(Crypto::sha256(compactJson(body))).left(24);
}

QString PendingRuleMutation::geositeUpgradeOperationId(const QString& creationOperationId)
{
    return Crypto::hex(Crypto::sha256((QStringLiteral("geosite-draft-upgrade-v1:") + creationOperationId).toUtf8()));
}

PendingRuleMutationList pendingMutationsFromJson(const Json& value)
{
    return recordsFromJson<PendingRuleMutation>(&value);
}

Json pendingMutationsToJson(const PendingRuleMutationList& list)
{
    return recordsToJson(list);
}
