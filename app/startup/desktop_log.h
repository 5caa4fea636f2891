#pragma once

#include <QString>

// Lines of the desktop lifecycle that go through the application log.
void desktopLog(const QString &line);
// "[Main]" and "[Tray]" lines: for the console printer, which start-up switches off.
void consoleLine(const QString &line);
