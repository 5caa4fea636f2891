#pragma once

// What the application does less of while nobody looks: the bundle status poll is gated,
// operational-event retries are stretched four times, and the bundle status is refreshed
// once when the window shows again.

#include "app/startup/desktop_tunnel.h"
#include "app/startup/ui_visibility_tracker.h"

#include <functional>

// Open while the tunnel is busy; otherwise only once a connect was requested and the UI shows.
bool idlePollGate(bool busy, bool connectRequested, bool hidden);
// 4 while hidden and idle, else 1.
int idleRetryMultiplier(bool hidden, bool busy);

struct IdlePolicyTargets {
    std::function<void(std::function<bool()> gate)> setBundlePollGate;
    std::function<void(std::function<int()> multiplier)> setOutboxRetryMultiplier;
    std::function<void()> refreshBundleStatus;
};

void installIdlePolicies(DesktopTunnel& tunnel, UiVisibilityTracker& tracker, const IdlePolicyTargets& targets);
