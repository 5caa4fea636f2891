#pragma once

// What transport uses of the native core: loading the library, its path (for the worker calls
// that open it again) and the client capability headers the core's validator allows. The API
// client's ProviderCoreAccess is one.
//
// Threads: main thread.

#include "app/transport/tether_response.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <optional>

class CoreLibraryAccess {
public:
    virtual ~CoreLibraryAccess() = default;

    // Loads and binds the core library once (joins a load in flight); false when it cannot.
    virtual QCoro::Task<bool> initialize() = 0;
    virtual bool isInitialized() const = 0;
    // The loaded library's path, "process" for a core inside the program; none when not loaded.
    virtual std::optional<QString> libraryPath() const = 0;
    // "X-Client-Operation-Receipt" / "X-Client-Entitlement-Generation" as the validator allows.
    virtual HttpHeaders clientCapabilityHeaders() = 0;
};
