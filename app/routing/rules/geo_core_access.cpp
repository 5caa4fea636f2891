#include "app/routing/rules/geo_core_access.h"

namespace {

class NoCore final : public GeoCoreAccess {
public:
    bool coreLoaded() const override { return false; }
    std::optional<Json> queryCapabilities() override { return std::nullopt; }
};

GeoCoreAccess*& installed()
{
    static NoCore none;
    static GeoCoreAccess* core = &none;
    return core;
}

class Forwarding final : public GeoCoreAccess {
public:
    bool coreLoaded() const override { return installed()->coreLoaded(); }
    std::optional<Json> queryCapabilities() override { return installed()->queryCapabilities(); }
};

} // namespace

GeoCoreAccess& processGeoCoreAccess()
{
    static Forwarding forwarding;
    return forwarding;
}

void setProcessGeoCoreAccess(GeoCoreAccess* core)
{
    static NoCore none;
    installed() = core ? core : &none;
}
