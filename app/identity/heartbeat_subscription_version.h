#pragma once

// Where the subscription version a heartbeat reply reports goes: the node subscriptions,
// which define this and evict their cache when the version changes. Calling it brings the
// node subscription service up. May throw.
//
// Threads: main thread.

#include <QString>

void recordHeartbeatSubscriptionVersion(const QString& version);
