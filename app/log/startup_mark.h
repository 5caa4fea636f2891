#pragma once

// A mark on the start-up timeline (StartupTracer), for callers outside start-up that only
// mark and never report. It never fails.

#include <QString>

void startupMark(const QString& phase, const QString& detail = {});
