/*
 * Turns a reply into its result object or an exception. The value of ok is looked at first, since
 * it decides which key set must match, and the key check runs before the values are read because
 * indexing a const Json by an absent key is undefined. Readers of single replies apply the same
 * key check to the result they get back.
 */
#include "app/core/egress_management_response.h"

namespace EgressManagementResponse {

void requireExactKeys(const Json& object, const std::set<std::string>& keys)
{
    // Keys in a JSON object are unique, so equal size plus every key known means equal sets: {ok,
    // error} against {ok, result} has the right size but fails on error.
    bool exact = object.is_object() && object.size() == keys.size();
    if (exact)
        for (const auto& item : object.items())
            exact = exact && keys.count(item.key()) == 1;
    if (!exact)
        throw EgressFormatError(QStringLiteral("egress management fields do not match schema"));
}

Json parse(const std::optional<Json>& reply)
{
    static const std::set<std::string> knownCodes { "invalid_request", "invalid_lifecycle", "scope_mismatch", "unsupported_protocol_scope",
        "recovery_required", "not_armed", "fingerprint_mismatch", "generation_mismatch", "persistence_failed", "data_plane_unavailable",
        "internal_error" };
    if (!reply || !reply->is_object())
        throw EgressFormatError(QStringLiteral("egress management response must be an object"));
    const Json& doc = *reply;
    const auto ok = doc.find("ok");
    // Only a boolean false takes the error path; a missing ok or the string "false" falls through
    // and fails as a malformed success.
    if (ok != doc.end() && ok->is_boolean() && !ok->get<bool>()) {
        requireExactKeys(doc, { "ok", "error_code", "error" });
        const Json& code = doc["error_code"];
        const Json& error = doc["error"];
        if (code.is_string() && knownCodes.count(code.get<std::string>()) && error.is_string())
            throw EgressManagementError(toQString(code.get<std::string>()), toQString(error.get<std::string>()));
        throw EgressFormatError(QStringLiteral("invalid egress management error"));
    }
    requireExactKeys(doc, { "ok", "result" });
    if (!doc["ok"].is_boolean() || !doc["ok"].get<bool>() || !doc["result"].is_object())
        throw EgressFormatError(QStringLiteral("invalid egress management success envelope"));
    return doc["result"];
}

} // namespace EgressManagementResponse
