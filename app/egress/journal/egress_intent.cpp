#include "app/egress/journal/egress_intent.h"

#include "app/egress/journal/egress_journal_errors.h"

#include <QHostAddress>

#include <algorithm>
#include <limits>
#include <set>
#include <string>

namespace {

constexpr qint64 kMaxGeneration = 9007199254740991; // 2^53 - 1, the largest exact JSON integer

[[noreturn]] void fail(const QString& message)
{
    throw EgressJournalFormatError(message);
}

// Plain loops rather than shared patterns: workers read these on threads of their own.
bool isHexDigest(QStringView text)
{
    return text.size() == 64
        && std::all_of(text.begin(), text.end(), [](QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); });
}

bool isPrefixedDigest(const QString& text, QLatin1StringView prefix)
{
    return text.startsWith(prefix) && isHexDigest(QStringView(text).mid(prefix.size()));
}

bool isOperationId(QStringView text)
{
    const auto allowed = [](QChar c) {
        return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'.' || c == u':'
            || c == u'-';
    };
    return !text.isEmpty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), allowed);
}

std::optional<qint64> jsonInteger(const Json& value)
{
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

bool hasExactKeys(const Json& object, const std::set<std::string>& keys)
{
    if (object.size() != keys.size())
        return false;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!keys.contains(it.key()))
            return false;
    }
    return true;
}

// A present, non-empty text under key, else the reader's "must be a non-empty string" error.
QString egressIntentRequiredText(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        fail(QStringLiteral("egress intent %1 must be a non-empty string").arg(QLatin1StringView(key)));
    return toQString(it->get<std::string>());
}

QString requiredDigest(const Json& object, const char* key, QLatin1StringView prefix)
{
    QString text = egressIntentRequiredText(object, key);
    if (!isPrefixedDigest(text, prefix))
        fail(QStringLiteral("egress intent %1 must be a SHA-256 value").arg(QLatin1StringView(key)));
    return text;
}

bool isCanonicalIp(const QString& text)
{
    const QHostAddress parsed(text);
    return !parsed.isNull() && (parsed.protocol() == QAbstractSocket::IPv4Protocol || parsed.protocol() == QAbstractSocket::IPv6Protocol)
        && parsed.toString() == text;
}

} // namespace

QString hostPhaseWireName(TransactionalEgressHostPhase phase)
{
    switch (phase) {
    case TransactionalEgressHostPhase::pending:
        return QStringLiteral("pending");
    case TransactionalEgressHostPhase::armed:
        return QStringLiteral("armed");
    case TransactionalEgressHostPhase::committed:
        return QStringLiteral("committed");
    case TransactionalEgressHostPhase::applied:
        return QStringLiteral("applied");
    }
    return {};
}

std::optional<TransactionalEgressHostPhase> hostPhaseFromWireName(const QString& name)
{
    for (const auto phase : { TransactionalEgressHostPhase::pending, TransactionalEgressHostPhase::armed,
             TransactionalEgressHostPhase::committed, TransactionalEgressHostPhase::applied }) {
        if (hostPhaseWireName(phase) == name)
            return phase;
    }
    return std::nullopt;
}

bool hostPhaseCarriesGeneration(TransactionalEgressHostPhase phase)
{
    return phase != TransactionalEgressHostPhase::pending;
}

EgressIntent EgressIntent::fromJson(const Json& value)
{
    if (!value.is_object())
        fail(QStringLiteral("egress intent must be an object"));

    const auto version = value.contains("schema_version") ? jsonInteger(value["schema_version"]) : std::nullopt;
    if (version != 1 && version != 2)
        fail(QStringLiteral("unsupported egress intent schema"));

    const auto phaseEntry = value.find("phase");
    const auto phase = phaseEntry != value.end() && phaseEntry->is_string()
        ? hostPhaseFromWireName(toQString(phaseEntry->get<std::string>()))
        : std::nullopt;
    if (!phase)
        fail(QStringLiteral("unknown egress intent phase"));

    std::set<std::string> keys { "schema_version", "phase", "operation_id", "stable_node_id", "account_scope", "airport_scope", "scope_id",
        "config_fingerprint", "protocol_scope" };
    if (*version == 2)
        keys.insert("dial_address");
    if (hostPhaseCarriesGeneration(*phase))
        keys.insert("generation_id");
    if (!hasExactKeys(value, keys))
        fail(QStringLiteral("unsupported egress intent schema"));

    EgressIntent intent;
    intent.phase = *phase;
    intent.operationId = egressIntentRequiredText(value, "operation_id");
    intent.stableNodeId = requiredDigest(value, "stable_node_id", QLatin1StringView());
    intent.accountScope = requiredDigest(value, "account_scope", QLatin1StringView());
    intent.airportScope = requiredDigest(value, "airport_scope", QLatin1StringView());
    intent.scopeId = requiredDigest(value, "scope_id", QLatin1StringView("sha256:"));
    intent.configFingerprint = requiredDigest(value, "config_fingerprint", QLatin1StringView("hmac-sha256:"));
    intent.protocolScope = egressIntentRequiredText(value, "protocol_scope");
    if (intent.protocolScope != egressProtocolScope())
        fail(QStringLiteral("unsupported egress protocol scope"));
    if (!isOperationId(intent.operationId))
        fail(QStringLiteral("invalid egress intent operation_id"));

    if (*version == 2) {
        const Json& dial = value["dial_address"];
        if (!dial.is_string())
            fail(QStringLiteral("invalid egress intent dial_address"));
        const QString address = toQString(dial.get<std::string>());
        if (!address.isEmpty()) {
            if (!isCanonicalIp(address))
                fail(QStringLiteral("invalid egress intent dial_address"));
            intent.dialAddress = address;
        }
    }

    if (hostPhaseCarriesGeneration(*phase)) {
        const auto generation = jsonInteger(value["generation_id"]);
        if (!generation || *generation < 1 || *generation > kMaxGeneration)
            fail(QStringLiteral("invalid egress intent generation_id"));
        intent.generationId = generation;
    }
    return intent;
}

Json EgressIntent::toJson() const
{
    Json json = Json::object();
    json["schema_version"] = 2;
    json["phase"] = ::toJson(hostPhaseWireName(phase));
    json["operation_id"] = ::toJson(operationId);
    json["stable_node_id"] = ::toJson(stableNodeId);
    json["account_scope"] = ::toJson(accountScope);
    json["airport_scope"] = ::toJson(airportScope);
    json["scope_id"] = ::toJson(scopeId);
    json["config_fingerprint"] = ::toJson(configFingerprint);
    json["protocol_scope"] = ::toJson(protocolScope);
    json["dial_address"] = ::toJson(dialAddress.value_or(QString()));
    if (generationId)
        json["generation_id"] = *generationId;
    return json;
}

bool EgressIntent::sameEntry(const EgressIntent& other) const
{
    return phase == other.phase && operationId == other.operationId && stableNodeId == other.stableNodeId
        && accountScope == other.accountScope && airportScope == other.airportScope && scopeId == other.scopeId
        && configFingerprint == other.configFingerprint && protocolScope == other.protocolScope && generationId == other.generationId
        && dialAddress == other.dialAddress;
}

bool EgressIntent::canReplace(const EgressIntent& previous, const EgressIntent& next)
{
    using Phase = TransactionalEgressHostPhase;
    const bool sameGeneration = previous.generationId == next.generationId;
    if (previous.phase == next.phase)
        return sameGeneration;
    if (previous.phase == Phase::pending && next.phase == Phase::armed)
        return next.generationId.has_value();
    if ((previous.phase == Phase::armed && next.phase == Phase::committed)
        || (previous.phase == Phase::committed && next.phase == Phase::applied))
        return sameGeneration;
    return false;
}

EgressIntent EgressIntent::withGeneration(qint64 generation) const
{
    EgressIntent copy = *this;
    if (copy.phase == TransactionalEgressHostPhase::pending)
        copy.phase = TransactionalEgressHostPhase::armed;
    copy.generationId = generation;
    copy.protocolScope = egressProtocolScope();
    return copy;
}

SelectedNodeRecord SelectedNodeRecord::fromJson(const Json& value)
{
    if (!value.is_object())
        fail(QStringLiteral("selected-node record must be an object"));
    if (!hasExactKeys(value, { "schema_version", "stable_node_id", "account_scope", "airport_scope", "scope_id" })
        || jsonInteger(value["schema_version"]) != 1)
        fail(QStringLiteral("unsupported selected-node schema"));

    const auto field = [&value](const char* key, QLatin1StringView prefix) {
        const Json& entry = value[key];
        QString text = entry.is_string() ? toQString(entry.get<std::string>()) : QString();
        if (!isPrefixedDigest(text, prefix))
            fail(QStringLiteral("invalid selected-node %1").arg(QLatin1StringView(key)));
        return text;
    };
    SelectedNodeRecord record;
    record.stableNodeId = field("stable_node_id", QLatin1StringView());
    record.accountScope = field("account_scope", QLatin1StringView());
    record.airportScope = field("airport_scope", QLatin1StringView());
    record.scopeId = field("scope_id", QLatin1StringView("sha256:"));
    return record;
}

Json SelectedNodeRecord::toJson() const
{
    Json json = Json::object();
    json["schema_version"] = 1;
    json["stable_node_id"] = ::toJson(stableNodeId);
    json["account_scope"] = ::toJson(accountScope);
    json["airport_scope"] = ::toJson(airportScope);
    json["scope_id"] = ::toJson(scopeId);
    return json;
}
