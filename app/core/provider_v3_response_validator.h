#pragma once

// Replies of generation 3 of the service API are judged by the core's validator; this is
// the application's side of that call, the guard that refuses generation 3 without a
// validator, and the client capability headers found out by running fixed samples
// through the validator.
//
// Threads: main thread; the validator call is synchronous and short.

#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <QMap>
#include <QString>

class KilnFfiBindings;

class ProviderV3ResponseValidator {
public:
    // The decision {"decision", "reason_code", ...}; a local refusal in the same shape when
    // the core has no validator, the input is out of bounds, or the reply is not an object.
    // Throws CoreStateError when the bindings are not loaded.
    static Json validate(KilnFfiBindings& bindings, const QString& operation, bool allowFallback, int status, const QString& body);

    // Loads the bindings when needed; fails with ProviderV3ContractIncompatibility
    // "provider_v3_response_validator_unavailable" when the core cannot validate.
    static Future<void> ensureAvailable(KilnFfiBindings& bindings);

    // "X-Client-Operation-Receipt" and "X-Client-Entitlement-Generation" when the core's
    // validator accepts their samples. Empty (and not cached) before the core is loaded;
    // computed once per bindings object afterwards.
    static QMap<QString, QString> clientCapabilityHeaders(KilnFfiBindings& bindings);

    // The reply size limit of an operation, in bytes (the query client's table).
    static qint64 responseLimitFor(const QString& operation);
};
