#pragma once

// The state of one desktop TUN session, kept beside the core service: whether the adapter
// is up, the generations that let late work notice it was overtaken, the bypass addresses
// last confirmed by the core and where they came from, and the one pending reconcile.
//
// Threads: main thread only.

#include "app/runtime/clock.h"

#include <QHash>
#include <QStringList>

#include <memory>
#include <optional>

// An insertion-ordered set of address texts.
using AddressSet = QStringList;

// Appends the items not yet present.
void addAddresses(AddressSet& into, const QStringList& items);

struct TunSessionState {
    bool tunActive = false;
    int tunSessionGeneration = 0;
    std::optional<int> tunLifecycleGeneration;
    // Replaced (never changed in place) on every confirmed change, so a reconcile can tell
    // whether its baseline is still the one in force.
    std::shared_ptr<const AddressSet> appliedBypass;
    std::optional<AddressSet> nodeBypass;
    std::optional<AddressSet> controlPlaneBypass;
    AddressSet laneSwapBypassPending;
    std::optional<AddressSet> latencyBypassExtras;
    // chosen address + "|" + port -> every address the node's host resolved to.
    QHash<QString, QStringList> preResolvedNodeIps;
    TimerHandle bypassRetryTimer;
    int bypassRetryCount = 0;
    std::optional<int> middlewareListener, apiDomainListener, apiRealityListener;
};
