#pragma once

// The application's handler of the runner's power channel. Sleep is only logged; a wake
// asks the core for a quick liveness probe (while it runs) and tells the entry pool.

#include <QString>

#include <functional>

class DesktopTunnel;

struct DesktopPowerTargets {
    DesktopTunnel* tunnel = nullptr;
    std::function<void()> entryPoolNetworkChanged;
};

void handleDesktopPowerCall(const QString& method, const DesktopPowerTargets& targets);
// Binds the handler to the power channel for the life of context.
void registerDesktopPowerHandler(class QObject* context, DesktopPowerTargets targets);
