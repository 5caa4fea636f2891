#pragma once

// A mark on the start-up timeline, for callers below start-up that only mark and never
// report. Start-up installs the timeline as the sink; until it has, a mark goes nowhere. It
// never fails.
//
// Threads: main thread.

#include <QString>

#include <functional>

using StartupMarkSink = std::function<void(const QString& phase, const QString& detail)>;

void startupMark(const QString& phase, const QString& detail = {});
void installStartupMarkSink(StartupMarkSink sink);
