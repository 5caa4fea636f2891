#include "app/core/kiln_core_neighbours.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

KilnCorePaths KilnCorePaths::forProcess()
{
    return { QCoreApplication::applicationDirPath(), QStandardPaths::writableLocation(QStandardPaths::AppDataLocation), QDir::currentPath(),
        QDir::tempPath() };
}
