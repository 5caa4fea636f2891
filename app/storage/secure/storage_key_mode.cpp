/*
 * Gives each key mode a fixed text, bare or with the type name in front.
 */
#include "app/storage/secure/storage_key_mode.h"

QString storageKeyModeName(StorageKeyMode mode)
{
    switch (mode) {
    case StorageKeyMode::uninitialized:
        return QStringLiteral("uninitialized");
    case StorageKeyMode::wrap:
        return QStringLiteral("wrap");
    case StorageKeyMode::legacy:
        return QStringLiteral("legacy");
    case StorageKeyMode::locked:
        return QStringLiteral("locked");
    }
    // Reached only by a value outside the four enumerators, such as one cast from an integer.
    return QStringLiteral("uninitialized");
}

QString storageKeyModeText(StorageKeyMode mode)
{
    return QStringLiteral("StorageKeyMode.") + storageKeyModeName(mode);
}
