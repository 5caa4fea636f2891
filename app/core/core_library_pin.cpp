#include "app/core/core_library_pin.h"

#include "app/core/core_library_pin_values.h"

QStringList pinnedCoreLibraryDigests()
{
    QStringList digests;
    for (const char* digest : { kShippedCoreLibrarySha256, kDeveloperCoreLibrarySha256 }) {
        const QString value = QString::fromLatin1(digest).trimmed().toLower();
        if (!value.isEmpty())
            digests << value;
    }
    return digests;
}
