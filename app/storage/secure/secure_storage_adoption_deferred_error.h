#pragma once

#include "app/storage/secure_storage_state_error.h"

// The adoption of a wrapped store waits for a host lookup. Only the wrapped-key mode
// defers adoption, and this build never enters it, so secure storage never throws this;
// start-up and the user's subscriptions still tell it apart from other failures.
class SecureStorageAdoptionDeferredError : public SecureStorageStateError {
public:
    SecureStorageAdoptionDeferredError()
        : SecureStorageStateError(
            QStringLiteral("secure_storage_adoption_deferred"), QStringLiteral("secure storage adoption deferred (host lookup failed)"))
    {
    }
};
