/*
 * Accepts an arm reply only if it answers this very request: the shared envelope reader takes off
 * the outer object, then the status, the echoed operation and fingerprint, and the generation
 * number are checked in that order. The first failed check throws, so a caller never holds a
 * half-checked result.
 */
#include "app/core/egress_arm_result.h"

#include "app/core/egress_management_response.h"

EgressArmResult EgressArmResult::parse(
    const std::optional<Json>& reply, const QString& expectedConfigFingerprint, const QString& expectedOperationId)
{
    const Json result = EgressManagementResponse::parse(reply);
    EgressManagementResponse::requireExactKeys(result, { "status", "operation_id", "generation_id", "config_fingerprint" });
    const Json& status = result["status"];
    if (!status.is_string() || (status != "armed" && status != "already_armed" && status != "already_committed"))
        throw EgressFormatError(QStringLiteral("invalid egress arm status"));
    const Json& operation = result["operation_id"];
    const Json& fingerprint = result["config_fingerprint"];
    if (!operation.is_string() || !fingerprint.is_string() || toQString(operation.get<std::string>()) != expectedOperationId
        || toQString(fingerprint.get<std::string>()) != expectedConfigFingerprint)
        throw EgressFormatError(QStringLiteral("egress arm identity mismatch"));
    const Json& generation = result["generation_id"];
    constexpr qint64 kMaxSafeInteger = 9007199254740991;
    // An unsigned number is compared before it is narrowed to qint64: 18446744073709551615 fails
    // against the upper bound here instead of being read as -1.
    if (!generation.is_number_integer() || (generation.is_number_unsigned() && generation.get<quint64>() > quint64(kMaxSafeInteger))
        || generation.get<qint64>() < 1 || generation.get<qint64>() > kMaxSafeInteger)
        throw EgressFormatError(QStringLiteral("invalid egress generation_id"));
    return { toQString(status.get<std::string>()), generation.get<qint64>() };
}
