/*
 * Exposes compile-time version macros as strings, and takes the core hash from the first pinned
 * digest.
 */
#include "app/telemetry/build_identity.h"

#include "app/core/core_library_pin.h"
#include "app/runtime/app_version.h"

#ifndef VELMORA_BUILD_COMMIT
// An empty literal keeps commit() compiling when the build supplies no revision.
#define VELMORA_BUILD_COMMIT ""
#endif

QString BuildIdentity::appVersion()
{
    return QStringLiteral(VELMORA_VERSION);
}

QString BuildIdentity::buildNumber()
{
    return QStringLiteral(VELMORA_BUILD_NUMBER);
}

QString BuildIdentity::commit()
{
    return QStringLiteral(VELMORA_BUILD_COMMIT);
}

QString BuildIdentity::coreHash()
{
    const QStringList digests = pinnedCoreLibraryDigests();
    return digests.isEmpty() ? QString() : digests.first();
}
