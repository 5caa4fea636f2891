#pragma once

// The geographic capability's view of the native core, through the core service: bound while
// the library is initialised, and its capabilities document read afresh (never the cached one,
// so an unbound core reports nothing).
//
// Threads: main thread.

#include "app/routing/rules/geo_core_access.h"

#include <functional>

class KilnCoreService;

class KilnGeoCoreAccess final : public GeoCoreAccess {
public:
    // core: asked at each call, so the process's service is built only when first read.
    explicit KilnGeoCoreAccess(std::function<KilnCoreService&()> core);

    bool coreLoaded() const override;
    std::optional<Json> queryCapabilities() override;

private:
    std::function<KilnCoreService&()> m_core;
};
