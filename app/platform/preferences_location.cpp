#include "app/platform/preferences_location.h"

#include <QDir>
#include <QStandardPaths>

namespace PreferencesLocation {

QString directory()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString path()
{
    const QString dir = directory();
    return dir.isEmpty() ? QString() : QDir(dir).filePath(fileName());
}

} // namespace PreferencesLocation
