/*
 * Ties background work to the tunnel's state and the window's visibility through callbacks that
 * read both afresh at each call.
 */
#include "app/startup/idle_policies.h"

#include <QPointer>

bool idlePollGate(bool busy, bool connectRequested, bool hidden)
{
    return busy || (connectRequested && !hidden);
}

int idleRetryMultiplier(bool hidden, bool busy)
{
    return hidden && !busy ? 4 : 1;
}

void installIdlePolicies(DesktopTunnel& tunnel, UiVisibilityTracker& tracker, const IdlePolicyTargets& targets)
{
    // The callbacks may outlive both objects; once either is gone, the gate answers false and the
    // multiplier is 1.
    QPointer<DesktopTunnel> t(&tunnel);
    QPointer<UiVisibilityTracker> v(&tracker);
    auto gate = [t, v] { return t && v && idlePollGate(t->isBusy(), t->connectRequested(), v->isHidden()); };
    if (targets.setBundlePollGate)
        targets.setBundlePollGate(gate);
    if (targets.setOutboxRetryMultiplier)
        targets.setOutboxRetryMultiplier([t, v] { return t && v ? idleRetryMultiplier(v->isHidden(), t->isBusy()) : 1; });
    QObject::connect(&tracker, &UiVisibilityTracker::hiddenChanged, &tracker, [gate, refresh = targets.refreshBundleStatus](bool hidden) {
        // Showing the window over an idle tunnel with no connect requested refreshes nothing.
        if (!hidden && refresh && gate())
            refresh();
    });
}
