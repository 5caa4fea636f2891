#pragma once

// The console diagnostics hook the node parsers print to ("[ServerNode] ..."). Start-up
// silences it; until something installs a sink, printing does nothing. Safe to call from
// workers: the sink is called under a lock.

#include <QString>

#include <functional>

void nodeConsolePrint(const QString &text);
// Replaces the sink (an empty function silences it). Returns the previous sink.
std::function<void(const QString &)> setNodeConsoleSink(std::function<void(const QString &)> sink);
