#pragma once

// Where the preferences file lives: the application-data directory, which the application's
// name (set at process entry) names, and the file's one name there.
//
// Threads: any, once the application's name is set.

#include <QString>

namespace PreferencesLocation {

// The file's base name; recovery matches candidate files by it.
inline QString fileBaseName()
{
    return QStringLiteral("preferences");
}
inline QString fileName()
{
    return QStringLiteral("preferences.json");
}
// QStandardPaths::AppDataLocation; empty when unknown.
QString directory();
// The file in directory(); empty when the directory is unknown.
QString path();

} // namespace PreferencesLocation
