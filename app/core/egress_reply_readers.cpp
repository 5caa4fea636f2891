/*
 * Turns the core's replies to the transactional egress calls into typed values, or throws at the
 * first check that fails. Configure, identity, ack and recovery replies pass through the shared
 * envelope reader and the exact key check before their values are indexed; the switch reply is
 * taken apart here because its error text may stand beside a result. Generation numbers go through
 * one range check. The capability test stands apart: it answers false where the readers would
 * throw.
 */
#include "app/core/egress_reply_readers.h"

#include "app/core/egress_management_response.h"

#include "app/runtime/json_readers.h"

#include <QRegularExpression>

namespace EgressReplies {

namespace {

using EgressManagementResponse::requireExactKeys;

// Being noreturn, it lets the readers dereference an optional or pointer straight after a failed
// test has called it.
[[noreturn]] void egressReplyReadersFail(const char* text)
{
    throw EgressFormatError(QString::fromLatin1(text));
}

// The type test must come first, since get_ref throws when the value is not a string.
bool egressReplyReadersIsText(const Json& value, const char* expected)
{
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// A value of the wrong type and a text that does not match both give none, so a caller reports one
// failure for either.
std::optional<QString> matching(const Json& value, const QRegularExpression& pattern)
{
    if (!value.is_string())
        return std::nullopt;
    const QString text = toQString(value.get<std::string>());
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    return text;
}

// The pattern is compiled once, on first use, and shared by the identity and recovery readers.
const QRegularExpression& fingerprintPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^hmac-sha256:[0-9a-f]{64}$"));
    return pattern;
}

} // namespace

// A float such as 1.0 is refused although its value is whole, because is_number_integer looks at
// the stored JSON type.
std::optional<qint64> safeGeneration(const Json& value)
{
    constexpr qint64 kMaxSafeInteger = 9007199254740991;
    if (!value.is_number_integer())
        return std::nullopt;
    // Unsigned values are compared at full width before they become qint64; the signed path below
    // then only has to deal with values that already fit.
    if (value.is_number_unsigned())
        return value.get<quint64>() >= 1 && value.get<quint64>() <= quint64(kMaxSafeInteger) ? std::optional<qint64>(value.get<qint64>())
                                                                                             : std::nullopt;
    const qint64 number = value.get<qint64>();
    if (number < 1 || number > kMaxSafeInteger)
        return std::nullopt;
    return number;
}

// Both flags may be true or false without changing the outcome, so returning at all is the whole
// answer: the result struct carries no data.
EgressConfigureResult parseConfigure(const std::optional<Json>& reply)
{
    const Json result = EgressManagementResponse::parse(reply);
    requireExactKeys(result, { "status", "contract", "protocol_scope", "switch_ready", "recovery_required" });
    if (!egressReplyReadersIsText(result["status"], "configured") || !egressReplyReadersIsText(result["contract"], "host_replay@1")
        || !egressReplyReadersIsText(result["protocol_scope"], "xray_outbound@1") || !result["switch_ready"].is_boolean()
        || !result["recovery_required"].is_boolean())
        egressReplyReadersFail("invalid egress configure result");
    return {};
}

EgressIdentityReply parseIdentity(const std::optional<Json>& reply)
{
    const Json result = EgressManagementResponse::parse(reply);
    requireExactKeys(result, { "schema_version", "protocol_scope", "config_fingerprint" });
    const Json& version = result["schema_version"];
    // The integer test guards the conversion, so a version sent as "1" or 1.0 is refused like an
    // unsupported number.
    if (!version.is_number_integer() || version.get<qint64>() != 1
        || !egressReplyReadersIsText(result["protocol_scope"], "xray_outbound@1"))
        egressReplyReadersFail("unsupported egress identity schema");
    const std::optional<QString> fingerprint = matching(result["config_fingerprint"], fingerprintPattern());
    if (!fingerprint)
        egressReplyReadersFail("invalid egress config_fingerprint");
    return { *fingerprint };
}

// Returns normally only for an acknowledgement of the expected operation and generation. With
// generation 7 expected, a reply of 8 is an identity mismatch, while 0 or "7" is an invalid
// generation_id, so the text tells a stale reply from a malformed one.
void parseAck(const std::optional<Json>& reply, qint64 expectedGeneration, const QString& expectedOperationId)
{
    const Json result = EgressManagementResponse::parse(reply);
    requireExactKeys(result, { "status", "operation_id", "generation_id" });
    const Json& operation = result["operation_id"];
    if (!egressReplyReadersIsText(result["status"], "acknowledged") || !operation.is_string()
        || toQString(operation.get<std::string>()) != expectedOperationId)
        egressReplyReadersFail("egress ack identity mismatch");
    const std::optional<qint64> generation = safeGeneration(result["generation_id"]);
    if (!generation)
        egressReplyReadersFail("invalid egress generation_id");
    if (*generation != expectedGeneration)
        egressReplyReadersFail("egress ack identity mismatch");
}

EgressRecoveryReply parseRecovery(const std::optional<Json>& reply)
{
    static const QRegularExpression scopePattern(QStringLiteral("^sha256:[0-9a-f]{64}$"));
    static const QRegularExpression operationPattern(QStringLiteral("^[A-Za-z0-9_.:-]{1,128}$"));
    const Json result = EgressManagementResponse::parse(reply);
    // The status is looked up before any key check because it decides which keys are required: two
    // for clean, seven for prepared and committed. That is why it is fetched as a pointer and
    // tested for null.
    const Json* status = jsonEntry(result, "status");
    if (status && egressReplyReadersIsText(*status, "clean")) {
        requireExactKeys(result, { "status", "switch_ready" });
        if (!result["switch_ready"].is_boolean())
            egressReplyReadersFail("invalid clean recovery result");
        // The default reply already has the clean phase, empty identifiers and generation 0; the
        // value of switch_ready is not passed on.
        return {};
    }
    const bool prepared = status && egressReplyReadersIsText(*status, "prepared");
    if (!prepared && !(status && egressReplyReadersIsText(*status, "committed")))
        egressReplyReadersFail("unknown egress recovery status");
    requireExactKeys(
        result, { "status", "scope_id", "operation_id", "generation_id", "config_fingerprint", "protocol_scope", "required_action" });
    // Phase and action must agree: prepared goes with discard and committed with replay. A
    // prepared reply asking for replay is refused, so callers can act on the phase alone.
    if (!egressReplyReadersIsText(result["protocol_scope"], "xray_outbound@1")
        || !egressReplyReadersIsText(result["required_action"], prepared ? "discard" : "replay"))
        egressReplyReadersFail("invalid egress recovery action");
    EgressRecoveryReply out;
    out.phase = prepared ? TransactionalEgressRecoveryPhase::prepared : TransactionalEgressRecoveryPhase::committed;
    const std::optional<QString> scope = matching(result["scope_id"], scopePattern);
    if (!scope)
        egressReplyReadersFail("invalid egress scope_id");
    const std::optional<QString> operation = matching(result["operation_id"], operationPattern);
    if (!operation)
        egressReplyReadersFail("invalid egress operation_id");
    const std::optional<qint64> generation = safeGeneration(result["generation_id"]);
    if (!generation)
        egressReplyReadersFail("invalid egress generation_id");
    const std::optional<QString> fingerprint = matching(result["config_fingerprint"], fingerprintPattern());
    if (!fingerprint)
        egressReplyReadersFail("invalid egress config_fingerprint");
    // The identifiers are copied only after all four have passed their checks, which makes these
    // dereferences valid.
    out.scopeId = *scope;
    out.operationId = *operation;
    out.generationId = *generation;
    out.configFingerprint = *fingerprint;
    return out;
}

// Does not use the shared envelope reader, which would refuse a reply holding both result and
// error. Here the outer object may have further keys; only result has an exact key set, and how ok
// and error are judged depends on the status found inside it.
EgressSwitchResult parseSwitch(const std::optional<Json>& reply, const QString& expectedOperationId)
{
    if (!reply || !reply->is_object())
        egressReplyReadersFail("transactional egress result must be an object");
    const Json& doc = *reply;
    const Json* result = jsonEntry(doc, "result");
    if (!result || !result->is_object())
        egressReplyReadersFail("transactional egress response is missing result object");
    // Three entries and all three distinct names present leave no room for a fourth key.
    bool exact = result->size() == 3;
    for (const char* key : { "status", "operation_id", "generation_id" })
        exact = exact && result->contains(key);
    if (!exact)
        egressReplyReadersFail("transactional egress result fields do not match schema");
    const Json& operation = (*result)["operation_id"];
    // An empty operation_id is refused on its own, so it cannot match even if the expected one is
    // empty.
    if (!operation.is_string() || operation.get_ref<const std::string&>().empty()
        || toQString(operation.get<std::string>()) != expectedOperationId)
        egressReplyReadersFail("transactional egress result operation_id mismatch");
    const std::optional<qint64> generation = safeGeneration((*result)["generation_id"]);
    if (!generation)
        egressReplyReadersFail("transactional egress result generation_id must be a positive JSON-safe int");
    static const std::pair<const char*, EgressSwitchStatus> statuses[] = {
        { "committed", EgressSwitchStatus::committed },
        { "failed", EgressSwitchStatus::failed },
        { "superseded", EgressSwitchStatus::superseded },
        { "committed_but_not_persisted", EgressSwitchStatus::committedButNotPersisted },
        { "data_plane_unavailable", EgressSwitchStatus::dataPlaneUnavailable },
    };
    std::optional<EgressSwitchStatus> status;
    // The wire names differ from each other, so at most one entry sets the status; a value that is
    // not a string matches none.
    for (const auto& [wire, value] : statuses)
        if (egressReplyReadersIsText((*result)["status"], wire))
            status = value;
    if (!status)
        egressReplyReadersFail("transactional egress result has unknown status");
    // These three outcomes must come with an error text that is not blank after trimming.
    const bool needsError = *status == EgressSwitchStatus::failed || *status == EgressSwitchStatus::committedButNotPersisted
        || *status == EgressSwitchStatus::dataPlaneUnavailable;
    // committedButNotPersisted is left out on purpose of this pair: it needs an error text, yet
    // its ok may not be false, because the switch itself was committed.
    const bool mayBeNotOk = *status == EgressSwitchStatus::failed || *status == EgressSwitchStatus::dataPlaneUnavailable;
    const auto errorAt = doc.find("error");
    const auto okAt = doc.find("ok");
    const Json* error = errorAt == doc.end() ? nullptr : &*errorAt;
    const Json* ok = okAt == doc.end() ? nullptr : &*okAt;
    bool envelope = true;
    if (needsError)
        envelope = error && error->is_string() && !toQString(error->get<std::string>()).trimmed().isEmpty();
    // An absent ok is accepted. For example, committed with ok false fails, committed without ok
    // passes, and failed with ok false passes if it has an error text.
    if (ok && !mayBeNotOk)
        envelope = envelope && ok->is_boolean() && ok->get<bool>();
    if (!envelope)
        egressReplyReadersFail("transactional egress response envelope does not match status schema");
    return { *status, toQString(operation.get<std::string>()), *generation };
}

bool supportsTransactionalEgressSwitch(const std::optional<Json>& capabilities)
{
    if (!capabilities || !capabilities->is_object())
        return false;
    const Json* block = jsonEntry(*capabilities, "transactional_egress_switch");
    // Five is the version plus the four flags looked up below, so an added key turns support off
    // just as a missing one does.
    if (!block || !block->is_object() || block->size() != 5)
        return false;
    const Json* version = jsonEntry(*block, "schema_version");
    if (!version || !version->is_number_integer() || version->get<qint64>() != 1)
        return false;
    // Each flag must be a boolean true; 1 or "true" counts as unsupported.
    for (const char* flag : { "preserves_existing_flows", "preflight", "ordered_endpoint_generation", "durable_reconciliation" }) {
        const Json* value = jsonEntry(*block, flag);
        if (!value || !value->is_boolean() || !value->get<bool>())
            return false;
    }
    return true;
}

} // namespace EgressReplies

// The switch has no default, so a compiler can warn when a new enumerator lacks a name; a value
// outside the enum gives a null string.
QString egressSwitchStatusName(EgressSwitchStatus status)
{
    switch (status) {
    case EgressSwitchStatus::committed:
        return QStringLiteral("EgressSwitchStatus.committed");
    case EgressSwitchStatus::failed:
        return QStringLiteral("EgressSwitchStatus.failed");
    case EgressSwitchStatus::superseded:
        return QStringLiteral("EgressSwitchStatus.superseded");
    case EgressSwitchStatus::committedButNotPersisted:
        return QStringLiteral("EgressSwitchStatus.committedButNotPersisted");
    case EgressSwitchStatus::dataPlaneUnavailable:
        return QStringLiteral("EgressSwitchStatus.dataPlaneUnavailable");
    }
    return {};
}
