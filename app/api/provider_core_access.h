#pragma once

// What the service API client uses of the native core bindings: loading the library, its
// path (for the worker calls that open it again), the client capability headers, and the
// three generation-3 route and reply judges. Main thread; each judge is a direct call into the
// core whose input the caller has bounded. The process-wide implementation forwards to the
// core bindings (KilnProviderCoreAccess, in the core, which defines production()); tests use
// a fake.

#include "app/runtime/json.h"
#include "app/transport/core_library_access.h"
#include "app/transport/tether_response.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <optional>

// Loading, the library path and the capability headers are transport's part (CoreLibraryAccess).
class ProviderCoreAccess : public CoreLibraryAccess {
public:
    static ProviderCoreAccess& production();

    // Whether the bound library exports the named function.
    virtual bool hasExport(const QString& name) const = 0;

    // zyn_provider_v3_select_v2 (contract, the "v3-required" mode, now) decoded as an object;
    // none for a reply that does not decode.
    virtual std::optional<Json> selectContract(const QString& contractJson, quint64 nowUnix) = 0;
    // zyn_provider_v3_select_mutation_v1 (action, manifest) decoded as an object, or none.
    virtual std::optional<Json> selectMutation(const QString& action, const QString& manifestJson) = 0;
    // validateProviderV3Response: {"decision", "reason_code"}.
    virtual Json validateResponse(const QString& operation, bool fallbackAllowed, int status, const QString& replyText) = 0;
    // Loads the library when needed; ProviderV3ContractIncompatibility
    // ("provider_v3_response_validator_unavailable") when the validator cannot be had.
    virtual QCoro::Task<void> ensureResponseValidator() = 0;
};
