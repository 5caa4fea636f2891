#pragma once

// The Windows release names the system reports on a Windows build. This build runs on Linux,
// where the operating system's version is the distribution's pretty name (OsVersion); the
// naming rule stays here, pure, for the code that speaks of Windows releases.

#include <QString>

struct WindowsVersionNumber {
    int major = 10;
    int minor = 0;
    int build = 0;

    QString text() const { return QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(build); }
    // "Windows 11" from 10.0.22000 on, "Windows 10", "Windows 8.1", "Windows 8", "Windows 7",
    // else "Windows <major>.<minor>".
    QString displayName() const
    {
        if (major >= 10 && build >= 22000)
            return QStringLiteral("Windows 11");
        if (major >= 10)
            return QStringLiteral("Windows 10");
        if (major == 6 && minor == 3)
            return QStringLiteral("Windows 8.1");
        if (major == 6 && minor == 2)
            return QStringLiteral("Windows 8");
        if (major == 6 && minor == 1)
            return QStringLiteral("Windows 7");
        return QStringLiteral("Windows %1.%2").arg(major).arg(minor);
    }
    bool isWindows10OrLater() const { return major >= 10; }
    bool isLegacyWindows() const { return !isWindows10OrLater(); }
};
