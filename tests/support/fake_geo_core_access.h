#pragma once

// The core's capabilities document as tests set it; counts how often it was read.

#include "app/routing/rules/geo_core_access.h"

class FakeGeoCoreAccess : public GeoCoreAccess {
public:
    bool coreLoaded() const override { return loaded; }
    std::optional<Json> queryCapabilities() override
    {
        ++reads;
        return capabilities;
    }

    bool loaded = true;
    std::optional<Json> capabilities;
    int reads = 0;
};
