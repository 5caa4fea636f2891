#pragma once

// One line of the start-up timeline, "[Startup] <phase>[ | <detail>]", in the application log.
// Stands in for the start-up tracer's mark until the tracer is built; it never fails.

#include <QString>

void startupMark(const QString& phase, const QString& detail = {});
