/*
 * Answers both core queries by asking the stored function for the service at each call, holding no
 * document itself.
 */
#include "app/routing/rules/kiln_geo_core_access.h"

#include "app/core/kiln_core_service.h"

KilnGeoCoreAccess::KilnGeoCoreAccess(std::function<KilnCoreService&()> core)
    : m_core(std::move(core))
{
}

bool KilnGeoCoreAccess::coreLoaded() const
{
    return m_core().ffiLoaded();
}

std::optional<Json> KilnGeoCoreAccess::queryCapabilities()
{
    return m_core().kernelCapabilities(false, false);
}
