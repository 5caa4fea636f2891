#pragma once

// What the geographic capability code reads of the native core: whether the library is
// bound, and its capabilities document.

#include "app/runtime/json.h"

#include <optional>

class GeoCoreAccess {
public:
    virtual ~GeoCoreAccess() = default;

    // The core library is bound and initialised.
    virtual bool coreLoaded() const = 0;
    // The core's capabilities document (zyn_capabilities) as a JSON object; none when the
    // export is missing, the core returns nothing or the text is no JSON object.
    virtual std::optional<Json> queryCapabilities() = 0;
};

// The process's core access, through KilnCoreService. Main thread.
GeoCoreAccess& processGeoCoreAccess();
