#pragma once

// The envelope of every transactional egress reply: {"ok": true, "result": {...}} or
// {"ok": false, "error_code", "error"}.

#include "app/runtime/app_error.h"
#include "app/runtime/json.h"

#include <optional>
#include <set>
#include <string>

// A reply that does not have the envelope's (or a result's) form.
class EgressFormatError : public AppError {
public:
    explicit EgressFormatError(const QString& message)
        : AppError(QStringLiteral("egress_format"), message)
    {
    }
};

// The core refused the step; code() is one of the known egress error codes.
class EgressManagementError : public AppError {
public:
    EgressManagementError(const QString& code, const QString& message)
        : AppError(code, message)
    {
    }
};

namespace EgressManagementResponse {

// The "result" object of a success reply. Throws EgressManagementError for an error reply
// with a known code and EgressFormatError for everything malformed.
Json parse(const std::optional<Json>& reply);

// Throws EgressFormatError "egress management fields do not match schema" unless the
// object's keys are exactly keys.
void requireExactKeys(const Json& object, const std::set<std::string>& keys);

} // namespace EgressManagementResponse
