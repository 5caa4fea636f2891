/*
 * Builds one core access on first use and hands the same object to every caller.
 */
#include "app/routing/rules/geo_core_access.h"

#include "app/core/kiln_core_service.h"
#include "app/routing/rules/kiln_geo_core_access.h"

GeoCoreAccess& processGeoCoreAccess()
{
    static KilnGeoCoreAccess core([]() -> KilnCoreService& { return KilnCoreService::instance(); });
    return core;
}
